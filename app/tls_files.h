// The check of the TLS files named in brindled.ini, made before the network
// starts, so that a server asked for TLS never serves plain TCP instead.
//
// Threading: safe from any thread (reads the file system only).
#ifndef BRINDLED_APP_TLS_FILES_H_
#define BRINDLED_APP_TLS_FILES_H_

#include <string>

namespace brindled {

// Why the file at path cannot serve as a TLS certificate or key, as a
// phrase ("is a directory", "No such file or directory", "holds no PEM
// block"); empty when it is a readable regular file holding a PEM block.
// Whether the TLS library accepts its content is for the library to say.
std::string TlsFileProblem(const std::string& path);

// The console lines ("Error: ...\r\n") that refuse a TLS start with these
// settings: an empty certificate path, or a file TlsFileProblem rejects. An
// empty key path is allowed (the certificate file holds the key). Empty when
// both can be used.
std::string TlsSettingsErrors(const std::string& certificatePath,
                              const std::string& privateKeyPath);

}  // namespace brindled

#endif  // BRINDLED_APP_TLS_FILES_H_
