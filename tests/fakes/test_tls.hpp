// A throw-away certificate authority and server certificate, made at run time for TLS tests.
#pragma once

#include <string>
#include <vector>

namespace orvantix::fakes {

// The names a server certificate is valid for (its subject alternative names).
struct CertificateNames {
  std::vector<std::string> dns{"localhost"};
  std::vector<std::string> ips{"127.0.0.1"};
};

// PEM texts: the CA a client trusts, and the certificate and key the server presents.
struct TestTls {
  std::string ca_pem;
  std::string certificate_pem;
  std::string key_pem;
};

// A fresh P-256 CA and a server certificate it signed for `names`, valid from an hour ago for
// a day. Nothing touches the disk; each call makes new keys. Aborts the test program when
// OpenSSL fails, which only a broken installation does.
TestTls make_test_tls(const CertificateNames& names = {});

}  // namespace orvantix::fakes
