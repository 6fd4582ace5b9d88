// The plug-in's OpenSSL functions, loaded when a connection first uses TLS.
//
// The plug-in is not linked against libssl and libcrypto: a host whose
// connections are all plain never maps them (some 1.7 MB resident once
// loaded, relocations included). Each OpenSSL function the driver calls is
// defined here, with the declaration of the OpenSSL headers, and forwards to
// the library's own, which the first call of any of them loads. The tools and
// tests link OpenSSL as usual; only the plug-in is built with this file.
//
// A function the driver starts to use must be added below: the plug-in is
// linked with --no-undefined, so a missing one fails the build.
#include <dlfcn.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>

namespace {

#define IEC104_TEXT(x) #x
#define IEC104_SONAME(name, major) "lib" name ".so." IEC104_TEXT(major)

// The library's function `name`, or null when it cannot be loaded (said once
// on standard error; every TLS connection then fails as if OpenSSL had
// refused it, and plain connections go on).
void* openSslFunction(const char* name) {
    static void* const library = [] {
        // libssl brings libcrypto with it; a host that has loaded them already shares them.
        void* handle = dlopen(IEC104_SONAME("ssl", OPENSSL_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            std::fprintf(stderr, "[IEC104] TLS library could not be loaded: %s\n", dlerror());
            std::fflush(stderr);
        }
        return handle;
    }();
    return library != nullptr ? dlsym(library, name) : nullptr;
}

template <typename F>
F resolved(const char* name) {
    return reinterpret_cast<F>(openSslFunction(name));
}

}  // namespace

// `failed` is what the function returns when the library is missing: OpenSSL's
// own failure value (0 or null), and an empty text for the functions that name things.
#define IEC104_FORWARD(R, name, params, args, failed)                            \
    extern "C" R name params {                                                   \
        static const auto real = resolved<decltype(&::name)>(#name);             \
        if (real == nullptr) return failed;                                      \
        return real args;                                                        \
    }
#define IEC104_FORWARD_VOID(name, params, args)                                  \
    extern "C" void name params {                                                \
        static const auto real = resolved<decltype(&::name)>(#name);             \
        if (real != nullptr) real args;                                          \
    }

// BIO: the socket under the TLS session.
IEC104_FORWARD_VOID(BIO_clear_flags, (BIO* b, int flags), (b, flags))
IEC104_FORWARD(void*, BIO_get_data, (BIO* a), (a), nullptr)
IEC104_FORWARD(int, BIO_get_new_index, (void), (), -1)
IEC104_FORWARD_VOID(BIO_meth_free, (BIO_METHOD* biom), (biom))
IEC104_FORWARD(BIO_METHOD*, BIO_meth_new, (int type, const char* name), (type, name), nullptr)
IEC104_FORWARD(int, BIO_meth_set_create, (BIO_METHOD* biom, int (*create)(BIO*)), (biom, create), 0)
IEC104_FORWARD(int, BIO_meth_set_ctrl, (BIO_METHOD* biom, long (*ctrl)(BIO*, int, long, void*)), (biom, ctrl), 0)
IEC104_FORWARD(int, BIO_meth_set_read, (BIO_METHOD* biom, int (*read)(BIO*, char*, int)), (biom, read), 0)
IEC104_FORWARD(int, BIO_meth_set_write, (BIO_METHOD* biom, int (*write)(BIO*, const char*, int)), (biom, write), 0)
IEC104_FORWARD(BIO*, BIO_new, (const BIO_METHOD* type), (type), nullptr)
IEC104_FORWARD_VOID(BIO_set_data, (BIO* a, void* ptr), (a, ptr))
IEC104_FORWARD_VOID(BIO_set_flags, (BIO* b, int flags), (b, flags))
IEC104_FORWARD_VOID(BIO_set_init, (BIO* a, int init), (a, init))

// Errors.
IEC104_FORWARD_VOID(ERR_clear_error, (void), ())
IEC104_FORWARD(unsigned long, ERR_get_error, (void), (), 0)
IEC104_FORWARD(unsigned long, ERR_peek_last_error, (void), (), 0)
IEC104_FORWARD(const char*, ERR_reason_error_string, (unsigned long e), (e), "")

// The context.
IEC104_FORWARD(int, SSL_CTX_check_private_key, (const SSL_CTX* ctx), (ctx), 0)
IEC104_FORWARD(long, SSL_CTX_ctrl, (SSL_CTX* ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg), 0)
IEC104_FORWARD_VOID(SSL_CTX_free, (SSL_CTX* ctx), (ctx))
IEC104_FORWARD(X509_VERIFY_PARAM*, SSL_CTX_get0_param, (SSL_CTX* ctx), (ctx), nullptr)
IEC104_FORWARD(X509_STORE*, SSL_CTX_get_cert_store, (const SSL_CTX* ctx), (ctx), nullptr)
IEC104_FORWARD(int, SSL_CTX_load_verify_locations, (SSL_CTX* ctx, const char* CAfile, const char* CApath),
               (ctx, CAfile, CApath), 0)
IEC104_FORWARD(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* meth), (meth), nullptr)
IEC104_FORWARD(int, SSL_CTX_set_cipher_list, (SSL_CTX* ctx, const char* str), (ctx, str), 0)
IEC104_FORWARD_VOID(SSL_CTX_set_default_passwd_cb, (SSL_CTX* ctx, pem_password_cb* cb), (ctx, cb))
IEC104_FORWARD(uint64_t, SSL_CTX_set_options, (SSL_CTX* ctx, uint64_t op), (ctx, op), 0)
IEC104_FORWARD_VOID(SSL_CTX_set_verify, (SSL_CTX* ctx, int mode, SSL_verify_cb callback), (ctx, mode, callback))
IEC104_FORWARD(int, SSL_CTX_use_PrivateKey_file, (SSL_CTX* ctx, const char* file, int type), (ctx, file, type), 0)
IEC104_FORWARD(int, SSL_CTX_use_certificate_chain_file, (SSL_CTX* ctx, const char* file), (ctx, file), 0)
IEC104_FORWARD(const SSL_METHOD*, TLS_client_method, (void), (), nullptr)

// The session.
IEC104_FORWARD(const char*, SSL_CIPHER_get_name, (const SSL_CIPHER* c), (c), "")
IEC104_FORWARD(long, SSL_ctrl, (SSL* ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg), 0)
IEC104_FORWARD(int, SSL_do_handshake, (SSL* s), (s), -1)
IEC104_FORWARD_VOID(SSL_free, (SSL* ssl), (ssl))
IEC104_FORWARD(int, SSL_free_buffers, (SSL* ssl), (ssl), 0)
IEC104_FORWARD(X509_VERIFY_PARAM*, SSL_get0_param, (SSL* ssl), (ssl), nullptr)
IEC104_FORWARD(const SSL_CIPHER*, SSL_get_current_cipher, (const SSL* s), (s), nullptr)
IEC104_FORWARD(int, SSL_get_error, (const SSL* s, int ret_code), (s, ret_code), SSL_ERROR_SSL)
IEC104_FORWARD(long, SSL_get_verify_result, (const SSL* ssl), (ssl), X509_V_ERR_UNSPECIFIED)
IEC104_FORWARD(const char*, SSL_get_version, (const SSL* s), (s), "")
IEC104_FORWARD(int, SSL_has_pending, (const SSL* s), (s), 0)
IEC104_FORWARD(int, SSL_is_init_finished, (const SSL* s), (s), 0)
IEC104_FORWARD(int, SSL_pending, (const SSL* s), (s), 0)
IEC104_FORWARD(SSL*, SSL_new, (SSL_CTX* ctx), (ctx), nullptr)
IEC104_FORWARD(int, SSL_read, (SSL* ssl, void* buf, int num), (ssl, buf, num), -1)
IEC104_FORWARD_VOID(SSL_set_bio, (SSL* s, BIO* rbio, BIO* wbio), (s, rbio, wbio))
IEC104_FORWARD_VOID(SSL_set_connect_state, (SSL* s), (s))
IEC104_FORWARD(int, SSL_shutdown, (SSL* s), (s), -1)
IEC104_FORWARD(int, SSL_write, (SSL* ssl, const void* buf, int num), (ssl, buf, num), -1)

// Certificates.
IEC104_FORWARD(X509_LOOKUP_METHOD*, X509_LOOKUP_file, (void), (), nullptr)
IEC104_FORWARD(int, X509_STORE_CTX_get_error, (const X509_STORE_CTX* ctx), (ctx), X509_V_ERR_UNSPECIFIED)
IEC104_FORWARD(int, X509_STORE_CTX_get_error_depth, (const X509_STORE_CTX* ctx), (ctx), 0)
IEC104_FORWARD_VOID(X509_STORE_CTX_set_error, (X509_STORE_CTX* ctx, int s), (ctx, s))
IEC104_FORWARD(X509_LOOKUP*, X509_STORE_add_lookup, (X509_STORE* v, X509_LOOKUP_METHOD* m), (v, m), nullptr)
IEC104_FORWARD(int, X509_STORE_set_flags, (X509_STORE* ctx, unsigned long flags), (ctx, flags), 0)
IEC104_FORWARD_VOID(X509_VERIFY_PARAM_free, (X509_VERIFY_PARAM* param), (param))
IEC104_FORWARD(X509_VERIFY_PARAM*, X509_VERIFY_PARAM_new, (void), (), nullptr)
IEC104_FORWARD(int, X509_VERIFY_PARAM_set1_host, (X509_VERIFY_PARAM* param, const char* name, size_t namelen),
               (param, name, namelen), 0)
IEC104_FORWARD(int, X509_VERIFY_PARAM_set1_ip_asc, (X509_VERIFY_PARAM* param, const char* ipasc), (param, ipasc), 0)
IEC104_FORWARD_VOID(X509_VERIFY_PARAM_set_hostflags, (X509_VERIFY_PARAM* param, unsigned int flags), (param, flags))
IEC104_FORWARD(int, X509_load_crl_file, (X509_LOOKUP* ctx, const char* file, int type), (ctx, file, type), 0)
IEC104_FORWARD(const char*, X509_verify_cert_error_string, (long n), (n), "")
