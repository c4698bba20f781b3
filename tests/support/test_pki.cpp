/*
 * Builds a small certificate set by running openssl in a temporary folder and hands tests the
 * paths of the results. The constructor does the work in dependency order: extension files first,
 * then two self-signed CAs, then two leaves signed by the first CA. Every command goes through
 * run, which keeps the output of a failing one in error_, so a test checks error() before it uses
 * a path.
 */
#include "support/test_pki.h"

#include <fstream>
#include <sstream>

namespace testsupport {

TestPki::TestPki() {
  // Each stream is a temporary that closes at the end of its statement, so the text is on disk
  // before openssl reads it. The && chain below stops at the first failure, which leaves error_
  // describing that command. "ca" has to come before the leaves because signedLeaf reads ca.pem
  // and ca.key.
  std::ofstream(dir_.path() / "server.ext") << "basicConstraints=CA:FALSE\n"
                                               "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                               "extendedKeyUsage=serverAuth\n";
  std::ofstream(dir_.path() / "client.ext") << "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n";
  (void)(selfSigned("ca", "s7 test CA") && selfSigned("other-ca", "s7 unrelated CA") &&
         signedLeaf("server", "localhost", "server.ext") && signedLeaf("client", "s7-driver", "client.ext"));
}

bool TestPki::run(const std::vector<std::string>& argv) {
  auto r = Run(argv, {}, std::chrono::seconds(60));
  if (r.status == 0) return true;
  error_ = "openssl failed (" + std::to_string(r.status) + "): " + r.output;
  return false;
}

bool TestPki::selfSigned(const std::string& name, const std::string& cn) {
  // -nodes leaves the key unencrypted, so later commands can read it without a passphrase.
  return run({"openssl",
              "req",
              "-x509",
              "-newkey",
              "ec",
              "-pkeyopt",
              "ec_paramgen_curve:prime256v1",
              "-nodes",
              "-keyout",
              file((name + ".key").c_str()),
              "-out",
              file((name + ".pem").c_str()),
              "-days",
              "2",
              "-subj",
              "/CN=" + cn,
              "-addext",
              "basicConstraints=critical,CA:TRUE",
              "-addext",
              "keyUsage=critical,keyCertSign,cRLSign"});
}

bool TestPki::signedLeaf(const std::string& name, const std::string& cn, const std::string& ext) {
  std::string csr = file((name + ".csr").c_str());
  // The key and signing request come first, as the second command signs that request. The leaves
  // share one issuer, so they get different serial numbers: 2 for "server", 3 for the other.
  return run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", file((name + ".key").c_str()), "-out", csr, "-subj", "/CN=" + cn}) &&
         run({"openssl", "x509", "-req", "-in", csr, "-CA", CaFile(), "-CAkey", file("ca.key"), "-set_serial",
              name == "server" ? "2" : "3", "-days", "2", "-extfile", file(ext.c_str()), "-out",
              file((name + ".pem").c_str())});
}

std::string TestPki::ClientKeyLine() const {
  std::ifstream in(ClientKey());
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 is a prefix test: it skips the BEGIN and END lines, so the first
    // base64 line is returned.
    if (!line.empty() && line.rfind("-----", 0) != 0) return line;
  }
  // Reached when the key file is absent or has no body. An empty text is found in any output, so
  // check error() before searching with the result.
  return "";
}

}  // namespace testsupport
