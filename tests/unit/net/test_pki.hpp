#pragma once
// A test CA with server certificates for the net tests' TLS peers, plus the certificates a client
// must refuse: one from a CA it does not trust and one for another name. Made once per process.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::testing {

struct CertPair {
  std::filesystem::path cert, key;
};

class Pki {
 public:
  Pki() {
    make_ca("ca", "Corvane Test CA");
    make_ca("rogue-ca", "Rogue Test CA");
    server = make_leaf("server", "ca", "IP:127.0.0.1", 1);
    rogue = make_leaf("rogue", "rogue-ca", "IP:127.0.0.1", 2);
    wrong_name = make_leaf("wrong-name", "ca", "DNS:elsewhere.invalid", 3);
    localhost = make_leaf("localhost", "ca", "DNS:localhost", 4);
  }
  std::filesystem::path ca() const { return dir_ / "ca.crt"; }
  std::filesystem::path rogue_ca() const { return dir_ / "rogue-ca.crt"; }
  CertPair server, rogue, wrong_name, localhost;

 private:
  void openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    const auto log = dir_ / "openssl.log";
    if (run_tool(args, log) != 0) throw std::runtime_error("openssl failed: " + read_file(log));
  }
  void make_ca(const std::string& name, const std::string& cn) {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-keyout",
             (dir_ / (name + ".key")).string(), "-out", (dir_ / (name + ".crt")).string(), "-subj", "/CN=" + cn,
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  }
  CertPair make_leaf(const std::string& name, const std::string& ca, const std::string& san, int serial) {
    CertPair out{dir_ / (name + ".crt"), dir_ / (name + ".key")};
    const auto csr = dir_ / (name + ".csr");
    const auto ext = dir_ / (name + ".ext");
    write_file(ext, "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             out.key.string(), "-out", csr.string(), "-subj", "/CN=" + name});
    openssl({"x509", "-req", "-in", csr.string(), "-CA", (dir_ / (ca + ".crt")).string(), "-CAkey",
             (dir_ / (ca + ".key")).string(), "-set_serial", std::to_string(serial), "-days", "2", "-extfile",
             ext.string(), "-out", out.cert.string()});
    return out;
  }
  TempDir dir_;
};

inline const Pki& pki() {
  static const Pki instance;
  return instance;
}

}  // namespace corvane::testing
