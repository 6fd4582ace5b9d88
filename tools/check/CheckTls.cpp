/*
 * Walks the configured connections and turns TLS findings into notes in the caller's sink. For
 * each connection with TLS enabled, report() looks at the key file's mode and then builds a
 * TlsContext from the settings. When that succeeds, the certificates are taken out of the loaded
 * context instead of being read from disk again, so the dates examined belong to what was actually
 * loaded. Notes carries the connection, path and sink through these steps and fills in the fields
 * that all findings share.
 */
#include "CheckTls.h"

#include <openssl/asn1.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>

#include "iec104/TlsContext.h"

namespace {

using Severity = ConfigNote::Severity;

// Gives the subject in OpenSSL's one-line form, such as /C=DE/CN=rtu1. The call writes at most 256
// bytes including the terminator, so a longer name comes out cut.
std::string subjectOf(X509* cert) {
    char name[256];
    X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
    return name;
}

// ASN1_TIME_to_tm yields GMT, which is why "UTC" can stand as fixed text in the format. A time it
// cannot convert becomes "?", and the note is still sent.
std::string dateOf(const ASN1_TIME* t) {
    std::tm tm{};
    if (ASN1_TIME_to_tm(t, &tm) != 1) return "?";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &tm);
    return text;
}

class Notes {
public:
    // Keeps references only, so connection, path and sink must outlive the object; report() makes
    // a new one per connection on its stack.
    Notes(const MasterConnectionConfig& c, const std::string& file, ConfigDiagnostics& sink)
        : connection_(c), file_(file), sink_(sink) {}

    void add(Severity severity, const char* code, const char* attribute, const std::string& text) {
        ConfigNote n;
        n.severity = severity;
        n.shown = ConfigNote::Shown::Nowhere;
        n.code = code;
        n.file = file_;
        n.line = connection_.tls.line;
        n.hasMasterId = true;
        n.masterId = connection_.masterId;
        n.hasConnectionName = true;
        n.connectionName = connection_.name;
        n.element = "Network/Tls";
        n.attribute = attribute;
        n.text = text;
        sink_.note(n);
    }

    // A certificate out of its validity at `now`, or close to its end.
    void dates(X509* cert, const char* attribute, const std::string& path, std::time_t now) {
        std::time_t t = now;
        const std::string what = "'" + path + "': the certificate " + subjectOf(cert);
        // Positive means the certificate's time lies after t. OpenSSL returns 0 for a time it
        // cannot read, which passes these comparisons without a note.
        if (X509_cmp_time(X509_get0_notBefore(cert), &t) > 0) {
            add(Severity::Warning, "tls-not-yet-valid", attribute,
                what + " is valid only from " + dateOf(X509_get0_notBefore(cert)) +
                    ": handshakes fail until then");
            return;
        }
        if (X509_cmp_time(X509_get0_notAfter(cert), &t) < 0) {
            add(Severity::Warning, "tls-expired", attribute,
                what + " expired on " + dateOf(X509_get0_notAfter(cert)) + ": handshakes fail");
            return;
        }
        // 30 * 86400 = 2592000 seconds ahead: an end 10 days away is noted, one 31 days away is
        // not. The returns above keep this to one note per certificate.
        t = now + CheckTls::EXPIRY_NOTE_DAYS * 86400;
        if (X509_cmp_time(X509_get0_notAfter(cert), &t) < 0)
            add(Severity::Info, "tls-expires-soon", attribute,
                what + " expires on " + dateOf(X509_get0_notAfter(cert)));
    }

private:
    const MasterConnectionConfig& connection_;
    const std::string& file_;
    ConfigDiagnostics& sink_;
};

}  // namespace

namespace CheckTls {

void report(const MasterConfig& config, const std::string& file, ConfigDiagnostics& sink, std::time_t now) {
    for (const MasterConnectionConfig& c : config.masters) {
        const TlsConfig& tls = c.tls;
        if (!tls.enabled) continue;
        Notes notes(c, file, sink);
        // Settings the parser already reported are not repeated.
        if (tls.caFile.empty() || tls.certFile.empty() != tls.keyFile.empty() ||
            (!tls.minVersion.empty() && tls.minVersion != "1.2" && tls.minVersion != "1.3"))
            continue;
        unsigned mode = 0;
        if (TlsContext::keyFileReadableByOthers(tls.keyFile, mode)) {
            char text[16];
            std::snprintf(text, sizeof text, "%04o", mode);
            notes.add(Severity::Warning, "tls-key-readable", "KeyFile",
                      "'" + tls.keyFile + "' can be read by group or others (mode " + text +
                          "): allow only its owner (chmod 600)");
        }
        std::string error;
        std::unique_ptr<TlsContext> context = TlsContext::create(tls, error);
        // A context can load and still have no peer identity that can be checked. Dropping it here
        // sends both failures through the same note, with the reason in error.
        if (context && !TlsContext::checkableIdentity(TlsContext::peerIdentity(tls, c.network.ipAddress), error))
            context.reset();
        if (!context) {
            notes.add(Severity::Warning, "tls-files", "",
                      error + ": the connection stays down and logs this on every attempt");
            continue;
        }
        // Null when the connection has no certificate of its own. The get0 calls lend their
        // pointers, so nothing is freed here.
        if (X509* own = SSL_CTX_get0_certificate(context->get())) notes.dates(own, "CertFile", tls.certFile, now);
        STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(context->get()));
        // A store can also hold revocation lists; for those the X509 getter returns null and the
        // entry is skipped.
        for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
            if (X509* ca = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)))
                notes.dates(ca, "CaFile", tls.caFile, now);
    }
}

}  // namespace CheckTls
