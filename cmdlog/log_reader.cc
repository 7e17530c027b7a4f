/*
 * Replays a command log: loads the file into memory, hands its whole records to a callback in file
 * order, and takes what follows the last usable record out of the log. ReadFile drives this; its
 * parse loop finds where the good part ends, and SetAsideTail then tries to copy the rest to a new
 * file before CutBack shortens the log.
 */
#include "cmdlog/log_reader.h"

#include <fcntl.h>

#include <cerrno>

#include "base/clock.h"
#include "cmdlog/log_format.h"

namespace brindled {

namespace {

std::string DirectoryOf(const std::string& path) {
  // "log" gives ".", "/log" gives "/" and "/a/log" gives "/a".
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// True when request is the frame record of that name: the name alone.
bool IsFrameRecord(const RespArray& request, std::string_view name) {
  const RespBulkString* first = request.BulkItem(0);
  return request.Count() == 1 && first != nullptr && first->view() == name;
}

// One record at data[at..]: its length in *consumed; 0 when what is there
// is no whole record.
int ParseRecord(const std::string& data, size_t at, RespArray* request,
                size_t* consumed) {
  *consumed = 0;
  // A consumed length of 0 is refused because the loops in ReadFile advance by it and would never
  // end.
  return request->Parse(data.data() + at, data.size() - at, consumed) == 1 &&
                 request->IsRequest() && *consumed > 0 &&
                 *consumed <= data.size() - at
             ? 1
             : 0;
}

}  // namespace

LogReader::LogReader(FileSystem* fileSystem, Reporter* reporter)
    : fileSystem_(PosixFileSystem::Or(fileSystem)), reporter_(reporter) {}

int LogReader::ReadFile(const std::string& path,
                        const RequestCallback& onRequest, Result* result) {
  *result = Result();
  std::string data;
  const int read = ReadWhole(path, &data);
  if (read == 0) return 0;
  if (read < 0) {
    reporter_->ReadFailed(path, errno);
    return -1;
  }
  result->fileSize = data.size();
  // The end of the last whole record outside a frame; the start of the
  // frame read so far, whose records are handed on at its end record.
  size_t goodEnd = 0;
  // npos means that no frame is open.
  size_t frameStart = std::string::npos;
  size_t at = 0;
  while (at < data.size()) {
    RespArray request;
    size_t consumed = 0;
    // Parsing stops at the first bytes that are no whole record; whatever lies behind them belongs
    // to the tail, even if it would parse.
    if (ParseRecord(data, at, &request, &consumed) != 1) break;
    if (IsFrameRecord(request, kFrameBeginName)) {
      // A begin inside a frame: the frame before was cut off (a tail that
      // could not be cut back) and is dropped.
      frameStart = at;
    } else if (frameStart == std::string::npos) {
      // An end record with no frame open also comes here and is handed on like any other request.
      onRequest(request, consumed);
      ++result->requests;
    } else if (IsFrameRecord(request, kFrameEndName)) {
      // Parses the frame a second time, as the first pass kept only its start. The begin and end
      // records are handed on and counted too.
      for (size_t in = frameStart; in < at + consumed;) {
        RespArray framed;
        size_t length = 0;
        if (ParseRecord(data, in, &framed, &length) != 1) break;
        onRequest(framed, length);
        ++result->requests;
        in += length;
      }
      frameStart = std::string::npos;
    }
    at += consumed;
    // Stays put while a frame is open: after a 40-byte record, a 15-byte MULTI and a 30-byte
    // record with no EXEC, goodEnd is 40 and 45 bytes are dropped.
    if (frameStart == std::string::npos) goodEnd = at;
  }
  result->consumed = goodEnd;
  result->dropped = data.size() - goodEnd;
  if (goodEnd < data.size()) SetAsideTail(path, data, goodEnd);
  return 1;
}

int LogReader::ReadWhole(const std::string& path, std::string* data) {
  const int fd = fileSystem_->Open(path.c_str(), O_RDONLY, 0);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  const off_t size = fileSystem_->Size(fd);
  bool ok = size >= 0;
  if (ok) data->resize(static_cast<size_t>(size));
  size_t have = 0;
  while (ok) {
    // The file may have grown since its size was taken.
    if (have == data->size()) data->resize(have + 65536);
    // The buffer has room at this point, so a count of 0 can only mean the end of the file.
    const ssize_t got =
        fileSystem_->Read(fd, data->data() + have, data->size() - have);
    if (got < 0) ok = false;
    if (got <= 0) break;
    have += static_cast<size_t>(got);
  }
  // Kept across Close, since ReadFile reports this errno.
  const int error = errno;
  fileSystem_->Close(fd);
  data->resize(have);
  if (!ok) {
    errno = error;
    return -1;
  }
  return 1;
}

void LogReader::SetAsideTail(const std::string& path, const std::string& data,
                             size_t goodEnd) {
  const size_t tailLength = data.size() - goodEnd;
  std::string side = path + ".torn." + std::to_string(NowMs());
  for (int attempt = 1; fileSystem_->Exists(side.c_str()) && attempt < 100;
       ++attempt) {
    side = path + ".torn." + std::to_string(NowMs()) + "." +
           std::to_string(attempt);
  }
  const bool saved = SaveNewFile(side, data.data() + goodEnd, tailLength) == 1;
  // Syncing the new file does not make its directory entry durable; that takes a sync of the
  // directory.
  if (saved) {
    (void)fileSystem_->SyncDirectory(DirectoryOf(path).c_str());
  } else {
    reporter_->TailNotSaved(path, side, errno);
  }
  // Tried even when the copy failed: records appended behind a torn one would be out of reach of
  // the next replay.
  if (CutBack(path, goodEnd) != 1) {
    reporter_->CutBackFailed(path, goodEnd, errno);
    reporter_->DroppedTail(path, tailLength, TailOutcome::kNotCutBack, side);
    return;
  }
  reporter_->DroppedTail(
      path, tailLength,
      saved ? TailOutcome::kMovedAside : TailOutcome::kCutOffUnsaved, side);
}

int LogReader::SaveNewFile(const std::string& path, const char* bytes,
                           size_t length) {
  // O_EXCL makes the open fail on an existing file, so an earlier tail is not overwritten even if
  // the search for a free name gave up.
  const int fd =
      fileSystem_->Open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) return 0;
  const bool saved = fileSystem_->WriteAll(fd, bytes, length) == 1 &&
                     fileSystem_->Sync(fd) == 0;
  const int error = errno;
  fileSystem_->Close(fd);
  // A partial copy is removed, and errno is restored afterwards because Close and Unlink may
  // change it.
  if (!saved) {
    (void)fileSystem_->Unlink(path.c_str());
    errno = error;
    return 0;
  }
  return 1;
}

int LogReader::CutBack(const std::string& path, uint64_t size) {
  const int fd = fileSystem_->Open(path.c_str(), O_WRONLY, 0);
  if (fd < 0) return 0;
  // The new size is synced before success is reported.
  const bool cut = fileSystem_->Truncate(fd, static_cast<off_t>(size)) == 0 &&
                   fileSystem_->DataSync(fd) == 0;
  const int error = errno;
  fileSystem_->Close(fd);
  errno = error;
  return cut ? 1 : 0;
}

}  // namespace brindled
