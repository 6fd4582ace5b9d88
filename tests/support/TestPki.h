// Certificates, keys and revocation lists made at test time with the OpenSSL
// API, written as PEM files into a temporary folder removed at the end.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Builds a small certificate hierarchy on disk: issue() makes a root first, then certificates
// signed by it, and revocationList() names some of them as revoked. The file-making methods take
// their names from path(), which records them so that the destructor can delete them. Identities
// belong to this object, so references returned by issue() and the files themselves are valid only
// during its lifetime.
class TestPki {
public:
    // A key with its certificate; `issuer` signs it (itself for a CA root).
    struct Identity {
        // Both pointers are freed by the destructor of TestPki; callers only borrow them.
        EVP_PKEY* key = nullptr;
        X509* cert = nullptr;
        std::string certPath, keyPath;
    };
    struct CertOptions {
        std::string commonName{};
        std::string altNames{};  // e.g. "IP:127.0.0.1,DNS:station.test"; empty: none
        // Both offsets may be negative: -7200 here with -3600 below gives a certificate that
        // expired an hour ago.
        long notBeforeSec = -3600;  // relative to now
        long notAfterSec = 86400;
        bool ca = false;
        bool rsa = false;       // RSA 2048 instead of EC P-256
    };

    TestPki() {
        char tmpl[] = "/tmp/iec104-pki-XXXXXX";
        // mkdtemp writes the final name into tmpl; if it fails, files go directly into /tmp.
        dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
    }
    ~TestPki() {
        for (Identity* i : owned_) {
            X509_free(i->cert);
            EVP_PKEY_free(i->key);
            delete i;
        }
        // The files go first because rmdir removes only an empty folder. A recorded path that was
        // never created just makes unlink fail, which is ignored.
        for (const std::string& f : files_) unlink(f.c_str());
        rmdir(dir_.c_str());
    }
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    const std::string& dir() const { return dir_; }

    // Issued by `issuer`, or self-signed when it is null. Files NAME.pem and NAME.key (mode 0600).
    const Identity& issue(const std::string& name, const CertOptions& o, const Identity* issuer = nullptr) {
        // Each identity has its own heap object, so growth of owned_ does not move those already
        // handed out and an issuer reference stays valid across later calls.
        Identity* id = new Identity;
        owned_.push_back(id);
        id->key = o.rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
        X509* c = X509_new();
        id->cert = c;
        // The field counts from zero: 2 means X.509 version 3, which extensions require.
        X509_set_version(c, 2);
        // Serials run 1, 2, 3 across all issuers of this object, so a revocation entry, which
        // holds only a serial, matches one certificate.
        ASN1_INTEGER_set(X509_get_serialNumber(c), ++serial_);
        X509_gmtime_adj(X509_getm_notBefore(c), o.notBeforeSec);
        X509_gmtime_adj(X509_getm_notAfter(c), o.notAfterSec);
        X509_set_pubkey(c, id->key);
        X509_NAME* subject = X509_get_subject_name(c);
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(o.commonName.c_str()), -1, -1, 0);
        // The subject must be filled in before this line, since a self-signed certificate copies
        // it as its issuer.
        X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer->cert) : subject);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // The context gives the extension code the issuer and subject certificates; for a
        // self-signed one both are c.
        X509V3_set_ctx(&ctx, issuer ? issuer->cert : c, c, nullptr, nullptr, 0);
        addExtension(c, &ctx, NID_basic_constraints, o.ca ? "critical,CA:TRUE" : "CA:FALSE");
        addExtension(c, &ctx, NID_key_usage, o.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
        // "hash" derives the identifier from the public key of the certificate, so the key has to
        // be set by now.
        addExtension(c, &ctx, NID_subject_key_identifier, "hash");
        if (!o.altNames.empty()) addExtension(c, &ctx, NID_subject_alt_name, o.altNames.c_str());
        // The signature covers all fields and extensions, so nothing in c may change after this.
        X509_sign(c, issuer ? issuer->key : id->key, EVP_sha256());
        id->certPath = path(name + ".pem");
        id->keyPath = path(name + ".key");
        writeCert(id->certPath, c);
        std::FILE* f = std::fopen(id->keyPath.c_str(), "w");
        PEM_write_PrivateKey(f, id->key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
        chmod(id->keyPath.c_str(), 0600);
        return *id;
    }

    // A revocation list of `ca` naming the given certificates, as NAME.pem.
    std::string revocationList(const std::string& name, const Identity& ca, const std::vector<const Identity*>& revoked) {
        X509_CRL* crl = X509_CRL_new();
        // This also counts from zero: 1 means a version 2 list.
        X509_CRL_set_version(crl, 1);
        X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca.cert));
        // One time object serves every date below; the setters copy it, so it can be changed
        // between calls and freed after the loop.
        ASN1_TIME* t = ASN1_TIME_new();
        X509_gmtime_adj(t, -60);
        X509_CRL_set1_lastUpdate(crl, t);
        X509_gmtime_adj(t, 86400);
        X509_CRL_set1_nextUpdate(crl, t);
        for (const Identity* r : revoked) {
            X509_REVOKED* entry = X509_REVOKED_new();
            X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(r->cert));
            X509_gmtime_adj(t, -30);
            X509_REVOKED_set_revocationDate(entry, t);
            // The list takes ownership of the entry, so it is not freed here; X509_CRL_free
            // releases it.
            X509_CRL_add0_revoked(crl, entry);
        }
        ASN1_TIME_free(t);
        // Sorting orders the entries by serial number and has to come before signing, which fixes
        // the contents.
        X509_CRL_sort(crl);
        X509_CRL_sign(crl, ca.key, EVP_sha256());
        const std::string p = path(name + ".pem");
        std::FILE* f = std::fopen(p.c_str(), "w");
        PEM_write_X509_CRL(f, crl);
        std::fclose(f);
        X509_CRL_free(crl);
        return p;
    }

    // Any other file, e.g. a PEM file holding nothing usable.
    std::string file(const std::string& name, const std::string& contents) {
        const std::string p = path(name);
        std::FILE* f = std::fopen(p.c_str(), "w");
        std::fputs(contents.c_str(), f);
        std::fclose(f);
        return p;
    }
    // Records the name for deletion as well as building it, so calling this is enough to have a
    // file written there by a test removed too.
    std::string path(const std::string& name) {
        const std::string p = dir_ + "/" + name;
        files_.push_back(p);
        return p;
    }

private:
    static void addExtension(X509* c, X509V3_CTX* ctx, int nid, const char* value) {
        // The result is null when OpenSSL cannot build the extension from the text; the
        // certificate then goes on without it.
        X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
        if (e) {
            X509_add_ext(c, e, -1);
            // X509_add_ext stored its own copy, so this one is still ours to free.
            X509_EXTENSION_free(e);
        }
    }
    static void writeCert(const std::string& p, X509* c) {
        std::FILE* f = std::fopen(p.c_str(), "w");
        PEM_write_X509(f, c);
        std::fclose(f);
    }

    std::string dir_;
    long serial_ = 0;
    std::vector<Identity*> owned_;
    std::vector<std::string> files_;
};
