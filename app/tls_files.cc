/*
 * Turns the two configured TLS paths into console error text by opening and reading each file.
 * TlsSettingsErrors passes a path to TlsFileProblem, and Refusal wraps any phrase that comes back
 * into a full line. No state is kept between calls.
 */
#include "app/tls_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brindled {

namespace {

// Enough for any certificate chain an operator would name.
constexpr size_t kReadLimit = 1 << 20;

std::string Refusal(const char* what, const std::string& path,
                    const std::string& problem) {
  return std::string("Error: TLS ") + what + " file " + path +
         " cannot be used: " + problem + ".\r\n";
}

}  // namespace

std::string TlsFileProblem(const std::string& path) {
  if (path.empty()) return "no file is named";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return strerror(errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // The message is copied before close, which may overwrite errno.
    const std::string problem = strerror(errno);
    close(fd);
    return problem;
  }
  if (S_ISDIR(st.st_mode)) {
    close(fd);
    return "is a directory";
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return "is not a regular file";
  }
  std::string text;
  char block[4096];
  // The size is tested before each read, so short reads can carry text up to 4095 bytes past
  // kReadLimit; a marker beyond that is not found.
  while (text.size() < kReadLimit) {
    const ssize_t n = read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string problem = strerror(errno);
      close(fd);
      return problem;
    }
    if (n == 0) break;
    text.append(block, static_cast<size_t>(n));
  }
  close(fd);
  // Searching the joined text also finds a marker split across two reads.
  if (text.find("-----BEGIN ") == std::string::npos) {
    return "holds no PEM block";
  }
  return "";
}

std::string TlsSettingsErrors(const std::string& certificatePath,
                              const std::string& privateKeyPath) {
  // Errors accumulate, so one call reports both a bad certificate and a bad key.
  std::string errors;
  if (certificatePath.empty()) {
    errors += "Error: TLS is on (Use=1) but CertificatePathFile is empty.\r\n";
  } else if (std::string problem = TlsFileProblem(certificatePath);
             !problem.empty()) {
    errors += Refusal("certificate", certificatePath, problem);
  }
  if (!privateKeyPath.empty()) {
    if (std::string problem = TlsFileProblem(privateKeyPath);
        !problem.empty()) {
      errors += Refusal("private key", privateKeyPath, problem);
    }
  }
  return errors;
}

}  // namespace brindled
