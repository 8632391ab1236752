// --web-config FILE: TLS and basic authentication for --serve, read from a file
// in the format Prometheus exporters take:
//
//   tls_server_config:
//     cert_file: server.crt    # PEM; relative names are the file's neighbours
//     key_file: server.key
//     min_version: TLS12       # TLS10 to TLS13, TLS12 when not given
//     max_version: TLS13
//   basic_auth_users:
//     prometheus: $2y$10$...   # bcrypt hashes (htpasswd -nB NAME)
//
// Settings of that format the recorder does not carry out (client
// certificates, cipher suites, HTTP headers) are refused rather than ignored,
// so that a file written for an exporter never guards less here than the
// reader expects.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace record {

// The file cannot be read, or does not say what the recorder can carry out.
struct WebConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The highest bcrypt cost taken: each check of a password costs 2^cost rounds,
// about a second at 14 on a current core, a day at 31; a hash of a higher cost
// would let one request hold a core and every later first-time password.
inline constexpr int kMaxBcryptCost = 14;

struct WebConfig {
    std::string certPem;  // the certificate chain; "" without TLS
    std::string keyPem;
    std::string priorities;  // GnuTLS's priority string of the TLS versions allowed
    std::map<std::string, std::string, std::less<>> users;  // name to bcrypt hash; none: no auth
    bool tls() const { return !certPem.empty(); }
};

// Reads and checks the file and the files it names. Throws WebConfigError.
WebConfig loadWebConfig(const std::string &path);

// Whether password matches the bcrypt hash. Slow by design (the hash's cost).
bool passwordMatches(const std::string &hash, std::string_view password);

}  // namespace record
