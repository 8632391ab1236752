/*
 * Turns a YAML web configuration into the certificate and key texts, the GnuTLS priority string
 * and the users' bcrypt hashes, and later checks a password against one of those hashes. Loading
 * goes from the names of the settings to their values and then to the files they name, and the
 * first problem ends it with a WebConfigError that says which setting is at fault. Password
 * checking keeps no state between calls and takes a hash that loading has already vetted.
 */
#include "web_config.hpp"

#include <crypt.h>
#include <gnutls/gnutls.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

namespace record {

namespace {

namespace fs = std::filesystem;

// Reads the whole file byte for byte; what opens the error message, so a failure names the setting
// that led to the file.
std::string readFile(const fs::path &path, const std::string &what) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open())
        throw WebConfigError(what + " " + path.string() + ": " + std::strerror(errno));
    std::string text(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) throw WebConfigError(what + " " + path.string() + " cannot be read");
    return text;
}

// A list, a mapping, a null and an empty string are all refused, so callers can use the result
// without testing it; key serves the message only.
std::string scalar(const YAML::Node &node, const std::string &key) {
    if (!node.IsScalar() || node.Scalar().empty()) throw WebConfigError(key + ": expected a value");
    return node.Scalar();
}

// Keys of a mapping, each either known (and then looked at by the caller) or
// one the exporters' format has that the recorder refuses.
void checkKeys(const YAML::Node &map, const std::string &where, const std::set<std::string> &known,
               const std::set<std::string> &refused) {
    if (!map.IsMap()) throw WebConfigError(where + ": expected a mapping");
    for (const auto &kv : map) {
        const std::string key = kv.first.as<std::string>();
        // At the top level where is empty and the bare key is the name; below it the names are
        // joined, as in tls_server_config.cert.
        const std::string name = where.empty() ? key : where + "." + key;
        // Tested before the unknown keys, so that a valid setting of the format gets its own
        // message instead of looking like a typing mistake.
        if (refused.contains(key))
            throw WebConfigError(name + " is not supported by quelta-record; remove it");
        if (!known.contains(key)) throw WebConfigError("unknown setting " + name);
    }
}

// The exporters' names of the TLS versions, oldest first, and GnuTLS's.
constexpr std::pair<std::string_view, std::string_view> kTlsVersions[] = {
    {"TLS10", "VERS-TLS1.0"},
    {"TLS11", "VERS-TLS1.1"},
    {"TLS12", "VERS-TLS1.2"},
    {"TLS13", "VERS-TLS1.3"},
};

// The GnuTLS priorities of min_version to max_version: TLS 1.2 and 1.3 when
// neither is given, as the exporters have it (1.0 and 1.1 are broken).
std::string tlsPriorities(const YAML::Node &tls) {
    // Gives an index into kTlsVersions, so that versions compare by age as plain numbers; a key
    // that is absent or has no value gives unset.
    const auto version = [&](const char *key, std::size_t unset) {
        const YAML::Node node = tls[key];
        if (!node || node.IsNull()) return unset;
        const std::string name = "tls_server_config." + std::string(key);
        const std::string given = scalar(node, name);
        for (std::size_t i = 0; i < std::size(kTlsVersions); ++i)
            if (kTlsVersions[i].first == given) return i;
        throw WebConfigError(name + ": " + given + " is not a TLS version; give TLS10, TLS11, " +
                             "TLS12 or TLS13");
    };
    // Index 2 is TLS12. The default holds even when only max_version is given: max_version TLS11
    // alone makes low 2 and high 1, which is refused below.
    const std::size_t low = version("min_version", 2);
    const std::size_t high = version("max_version", std::size(kTlsVersions) - 1);
    if (low > high)
        throw WebConfigError("tls_server_config: min_version " +
                             std::string(kTlsVersions[low].first) + " is above max_version " +
                             std::string(kTlsVersions[high].first));
    // All versions are taken out first, then those of the range put back: with neither key given
    // the result is NORMAL:-VERS-ALL:+VERS-TLS1.2:+VERS-TLS1.3.
    std::string priorities = "NORMAL:-VERS-ALL";
    for (std::size_t i = low; i <= high; ++i)
        priorities += ":+" + std::string(kTlsVersions[i].second);
    return priorities;
}

// The cost of a bcrypt hash checked by crypt_checksalt: "$2y$NN$...".
int bcryptCost(const std::string &hash) {
    // The two digits after the prefix: "$2y$10$..." gives 1 * 10 + 0 = 10. Shorter or unchecked
    // text must not come here, as the positions are read without a test.
    return (hash[4] - '0') * 10 + (hash[5] - '0');
}

}  // namespace

WebConfig loadWebConfig(const std::string &path) {
    YAML::Node root;
    try {
        root = YAML::Load(readFile(path, "the file"));
    } catch (const YAML::Exception &e) {
        // The parser counts lines from 0, people from 1.
        throw WebConfigError("not valid YAML: " + e.msg + " at line " +
                             std::to_string(e.mark.line + 1));
    }
    WebConfig config;
    // An empty file, or one of comments only, is valid and leaves every setting at its default.
    if (root.IsNull()) return config;
    checkKeys(root, "", {"tls_server_config", "basic_auth_users"}, {"http_server_config"});
    // Relative names start from the configuration's own directory, not the working directory:
    // cert.pem named in /etc/rec/web.yml is /etc/rec/cert.pem.
    const fs::path dir = fs::path(path).parent_path();
    const auto resolve = [&](const std::string &name) {
        const fs::path p(name);
        return p.is_absolute() ? p : dir / p;
    };
    if (const YAML::Node tls = root["tls_server_config"]; tls && !tls.IsNull()) {
        checkKeys(tls, "tls_server_config", {"cert_file", "key_file", "min_version", "max_version"},
                  {"cert", "key", "client_auth_type", "client_ca_file", "client_ca",
                   "client_allowed_sans", "cipher_suites", "curve_preferences",
                   "prefer_server_cipher_suites"});
        if (!tls["cert_file"] || !tls["key_file"])
            throw WebConfigError("tls_server_config needs both cert_file and key_file");
        const auto pem = [&](const char *key) {
            const std::string name = std::string("tls_server_config.") + key;
            std::string text = readFile(resolve(scalar(tls[key], name)), name);
            if (text.empty()) throw WebConfigError(name + " " + tls[key].Scalar() + " is empty");
            return text;
        };
        config.certPem = pem("cert_file");
        config.keyPem = pem("key_file");
        config.priorities = tlsPriorities(tls);
    }
    if (config.tls()) {
        // Checked here, where the reason can be told; the server would only fail to start.
        gnutls_certificate_credentials_t cred = nullptr;
        if (gnutls_certificate_allocate_credentials(&cred) != GNUTLS_E_SUCCESS)
            throw WebConfigError("TLS cannot be set up");
        // The datum points into the string without copying it, so config's texts must stay
        // unchanged until GnuTLS has read them.
        const auto datum = [](std::string &s) {
            return gnutls_datum_t{reinterpret_cast<unsigned char *>(s.data()),
                                  static_cast<unsigned>(s.size())};
        };
        const gnutls_datum_t cert = datum(config.certPem);
        const gnutls_datum_t key = datum(config.keyPem);
        const int rc = gnutls_certificate_set_x509_key_mem2(cred, &cert, &key, GNUTLS_X509_FMT_PEM,
                                                            nullptr, 0);
        // Freed before the result is looked at, so the throw below leaks nothing; the credentials
        // served this trial only, and the error text needs just the code.
        gnutls_certificate_free_credentials(cred);
        if (rc < 0)
            throw WebConfigError("tls_server_config: the certificate and key cannot be used (" +
                                 std::string(gnutls_strerror(rc)) +
                                 "); give a PEM certificate and its unencrypted PEM key");
    }
    if (const YAML::Node users = root["basic_auth_users"]; users && !users.IsNull()) {
        if (!users.IsMap()) throw WebConfigError("basic_auth_users: expected NAME: HASH lines");
        for (const auto &kv : users) {
            const std::string name = kv.first.as<std::string>();
            const std::string where = "basic_auth_users." + name;
            const std::string hash = scalar(kv.second, where);
            // The exporters' format takes bcrypt only; crypt_checksalt knows
            // libxcrypt's other methods too.
            const bool bcrypt =
                hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$");
            // The length is 60 for every bcrypt hash: 7 characters of prefix and cost, then 53 of
            // salt and digest. These tests must stay ahead of bcryptCost, which relies on them.
            if (!bcrypt || hash.size() != 60 || crypt_checksalt(hash.c_str()) != CRYPT_SALT_OK)
                throw WebConfigError(where +
                                     ": expected a bcrypt hash ($2y$..., from htpasswd "
                                     "-nB " +
                                     name + ")");
            // Basic authentication sends NAME:PASSWORD and splits it at the first colon, so a name
            // holding one could never log in.
            if (name.empty() || name.find(':') != std::string::npos)
                throw WebConfigError(where + ": a user name cannot be empty or hold ':'");
            // Each step of cost doubles the work, hence the shift: one step above the limit is
            // reported as 2 s, three steps as 8 s.
            if (const int cost = bcryptCost(hash); cost > kMaxBcryptCost)
                throw WebConfigError(where + ": the hash's bcrypt cost " + std::to_string(cost) +
                                     " is above the " + std::to_string(kMaxBcryptCost) +
                                     " taken (each check of a password would take about " +
                                     std::to_string(1LL << (cost - kMaxBcryptCost)) +
                                     " s); make it again with htpasswd -nBC 10 " + name);
            config.users.emplace(name, hash);
        }
    }
    return config;
}

// Hashes the password again with the salt and cost that the stored hash carries in its first
// characters; equal output means the same password.
bool passwordMatches(const std::string &hash, std::string_view password) {
    const std::string phrase(password);
    // crypt_r stops at the first NUL, so without this a password followed by a NUL and anything
    // else would match.
    if (phrase.find('\0') != std::string::npos) return false;
    // The work area is large, so it goes on the heap, and each call has its own, so that
    // simultaneous checks do not disturb each other.
    auto data = std::make_unique<crypt_data>();
    const char *out = crypt_r(phrase.c_str(), hash.c_str(), data.get());
    // Failure shows as null or as a string starting with '*'. The equal length also keeps the loop
    // below inside both strings.
    if (out == nullptr || out[0] == '*' || std::strlen(out) != hash.size()) return false;
    unsigned char diff = 0;  // the same time for any mismatch
    for (std::size_t i = 0; i < hash.size(); ++i)
        diff |= static_cast<unsigned char>(out[i] ^ hash[i]);
    return diff == 0;
}

}  // namespace record
