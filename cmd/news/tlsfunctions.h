// The OpenSSL functions that the service calls, its own and those that
// Asio's TLS stream calls for it. The service loads OpenSSL only when it first
// dials a wss hub (see tlslib.h); until then each of these names is a small
// forwarding stub (tlsstubs.S) that jumps through a table which the loader
// fills. Included by C++ and by the assembler, so plain macros only.
//
// When a change calls an OpenSSL function that is not listed here, linking
// the service fails with an undefined reference to it: add it to the list.
#pragma once

#define NEWS_TLS_FUNCTIONS(X)                 \
    X(BIO_ctrl)                               \
    X(BIO_ctrl_pending)                       \
    X(BIO_free)                               \
    X(BIO_new_bio_pair)                       \
    X(BIO_read)                               \
    X(BIO_write)                              \
    X(CRYPTO_free)                            \
    X(ERR_clear_error)                        \
    X(ERR_get_error)                          \
    X(ERR_lib_error_string)                   \
    X(ERR_reason_error_string)                \
    X(RAND_bytes)                             \
    X(SSL_CTX_ctrl)                           \
    X(SSL_CTX_free)                           \
    X(SSL_CTX_get_default_passwd_cb_userdata) \
    X(SSL_CTX_get_ex_data)                    \
    X(SSL_CTX_get_verify_callback)            \
    X(SSL_CTX_new)                            \
    X(SSL_CTX_set_default_passwd_cb_userdata) \
    X(SSL_CTX_set_default_verify_paths)       \
    X(SSL_CTX_set_ex_data)                    \
    X(SSL_CTX_set_options)                    \
    X(SSL_CTX_set_verify)                     \
    X(SSL_accept)                             \
    X(SSL_connect)                            \
    X(SSL_ctrl)                               \
    X(SSL_free)                               \
    X(SSL_get_error)                          \
    X(SSL_get_ex_data)                        \
    X(SSL_get_ex_data_X509_STORE_CTX_idx)     \
    X(SSL_get_shutdown)                       \
    X(SSL_get_verify_mode)                    \
    X(SSL_get_verify_result)                  \
    X(SSL_new)                                \
    X(SSL_read)                               \
    X(SSL_set_bio)                            \
    X(SSL_set_ex_data)                        \
    X(SSL_set_verify)                         \
    X(SSL_write)                              \
    X(TLS_client_method)                      \
    X(TLS_method)                             \
    X(TLS_server_method)                      \
    X(X509_STORE_CTX_get_current_cert)        \
    X(X509_STORE_CTX_get_error_depth)         \
    X(X509_STORE_CTX_get_ex_data)             \
    X(X509_check_host)                        \
    X(X509_check_ip_asc)                      \
    X(X509_verify_cert_error_string)
