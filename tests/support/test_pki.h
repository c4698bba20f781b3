#pragma once
// Certificates for TLS tests, made with the openssl command in a folder of
// their own: a CA, a broker certificate for localhost and 127.0.0.1, a client
// certificate, both signed by that CA, and a second CA that signed nothing
// here.
#include <filesystem>
#include <string>

#include "support/brokers.h"

namespace testsupport {

class TestPki {
 public:
  TestPki();
  // Empty when every file was made; else the failing command's output.
  const std::string& error() const { return error_; }

  std::string CaFile() const { return file("ca.pem"); }
  std::string OtherCaFile() const { return file("other-ca.pem"); }
  std::string ServerCert() const { return file("server.pem"); }
  std::string ServerKey() const { return file("server.key"); }
  std::string ClientCert() const { return file("client.pem"); }
  std::string ClientKey() const { return file("client.key"); }
  // A line from inside the client key's PEM body, to look for in outputs.
  std::string ClientKeyLine() const;

 private:
  std::string file(const char* name) const { return (dir_.path() / name).string(); }
  bool run(const std::vector<std::string>& argv);
  bool selfSigned(const std::string& name, const std::string& cn);
  bool signedLeaf(const std::string& name, const std::string& cn, const std::string& ext);
  TempDir dir_{"s7-pki"};
  std::string error_;
};

}  // namespace testsupport
