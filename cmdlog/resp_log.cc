#include "cmdlog/resp_log.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Writes all of bytes, continuing after short writes; false when a write
// failed or took nothing.
bool WriteAll(LogFileSystem* fileSystem, int fd, const char* bytes,
              size_t length) {
  while (length > 0) {
    const ssize_t written = fileSystem->Write(fd, bytes, length);
    if (written <= 0) return false;
    bytes += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

RespLog::RespLog(LogFileSystem* fileSystem)
    : fileSystem_(fileSystem != nullptr ? fileSystem
                                        : PosixLogFileSystem::Default()) {}

RespLog::~RespLog() = default;

int RespLog::Allocate(uint32_t size) {
  std::lock_guard<std::mutex> guard(lock_);
  bufferSize_ = 0;
  if (size == 0) {
    ShrinkStorage();
    return 0;
  }
  try {
    buffer_.resize(std::max<size_t>(size, bufferUsed_));
    buffer_.shrink_to_fit();
  } catch (const std::bad_alloc&) {
    return 0;
  }
  bufferSize_ = size;
  return 1;
}

int RespLog::Append(const char* path, const char* bytes, size_t length,
                    uint64_t* fileSize) {
  *fileSize = 0;
  if (path == nullptr || bytes == nullptr || length == 0) return 0;
  std::lock_guard<std::mutex> guard(lock_);
  if (bufferUsed_ < bufferSize_ && length < bufferSize_ - bufferUsed_) {
    std::memcpy(buffer_.data() + bufferUsed_, bytes, length);
    bufferUsed_ += length;
    return 1;
  }
  return WriteOut(path, bytes, length, false, fileSize);
}

int RespLog::Flush(const char* path, uint64_t* fileSize) {
  *fileSize = 0;
  if (path == nullptr) return 1;
  std::lock_guard<std::mutex> guard(lock_);
  if (bufferUsed_ == 0 && !unsynced_) return 1;
  return WriteOut(path, nullptr, 0, true, fileSize);
}

void RespLog::Discard() {
  std::lock_guard<std::mutex> guard(lock_);
  bufferUsed_ = 0;
  unsynced_ = false;
  ShrinkStorage();
}

size_t RespLog::bufferUsed() {
  std::lock_guard<std::mutex> guard(lock_);
  return bufferUsed_;
}

uint32_t RespLog::bufferSize() {
  std::lock_guard<std::mutex> guard(lock_);
  return bufferSize_;
}

int RespLog::WriteOut(const char* path, const char* extra, size_t extraLength,
                      bool sync, uint64_t* fileSize) {
  const int fd = fileSystem_->Open(path);
  if (fd < 0) {
    Keep(extra, extraLength);
    return 0;
  }
  bool ok = true;
  off_t before = fileSystem_->Size(fd);
  if (before < 0) ok = false;
  if (ok && cutBackSize_ >= 0 && cutBackPath_ == path) {
    // A smaller file is a new one (the old was deleted): nothing to cut.
    if (before > cutBackSize_) {
      if (fileSystem_->Truncate(fd, cutBackSize_) == 0) {
        before = cutBackSize_;
      } else {
        ok = false;
      }
    }
    if (ok) cutBackSize_ = -1;
  }
  const bool attempted = ok;
  if (ok) {
    ok = WriteAll(fileSystem_, fd, buffer_.data(), bufferUsed_) &&
         WriteAll(fileSystem_, fd, extra, extraLength);
  }
  if (ok && sync) ok = fileSystem_->Sync(fd) == 0;
  if (ok) {
    const off_t after = fileSystem_->Size(fd);
    *fileSize = after >= 0
                    ? static_cast<uint64_t>(after)
                    : static_cast<uint64_t>(before) + bufferUsed_ + extraLength;
    bufferUsed_ = 0;
    unsynced_ = !sync;
    ShrinkStorage();
  } else if (attempted && fileSystem_->Truncate(fd, before) != 0) {
    cutBackPath_ = path;
    cutBackSize_ = before;
  }
  fileSystem_->Close(fd);
  if (!ok) Keep(extra, extraLength);
  return ok ? 1 : 0;
}

bool RespLog::Keep(const char* bytes, size_t length) {
  if (bytes == nullptr || length == 0) return true;
  try {
    if (buffer_.size() - bufferUsed_ < length) {
      buffer_.resize(bufferUsed_ + length);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::memcpy(buffer_.data() + bufferUsed_, bytes, length);
  bufferUsed_ += length;
  return true;
}

void RespLog::ShrinkStorage() {
  const size_t keep = std::max<size_t>(bufferSize_, bufferUsed_);
  if (buffer_.size() <= keep) return;
  buffer_.resize(keep);
  try {
    buffer_.shrink_to_fit();
  } catch (const std::bad_alloc&) {
    // Keeping the larger storage is harmless.
  }
}
