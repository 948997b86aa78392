#include "kube/cluster_connection.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "net/curl_handles.hpp"
#include "net/proxy.hpp"

namespace orvane {

namespace {

// Index of the SSL_CTX slot that carries the expected server name to the handshake callback.
int serverNameIndex() {
    static int index = -1;
    static std::once_flag once;
    std::call_once(once, [] { index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
    return index;
}

// Sends the expected name as SNI: libcurl sets SNI from the URL's host (or none for an address) when
// it creates the connection, after the context hook below has run, so the name is put in place at the
// start of the handshake, before the client hello is built.
void sniInfoCallback(const SSL* ssl, int where, int) {
    if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
    SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
    auto* name = static_cast<const std::string*>(SSL_CTX_get_ex_data(ctx, serverNameIndex()));
    if (name != nullptr) SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), name->c_str());
}

// Makes OpenSSL check the server certificate against the configured name instead of the URL's host.
CURLcode tlsServerNameHook(CURL*, void* sslCtx, void* userData) {
    auto* ctx = static_cast<SSL_CTX*>(sslCtx);
    auto* name = static_cast<const std::string*>(userData);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, name->c_str(), name->size()) != 1) return CURLE_SSL_CERTPROBLEM;
    if (SSL_CTX_set_ex_data(ctx, serverNameIndex(), const_cast<std::string*>(name)) != 1) {
        return CURLE_SSL_CERTPROBLEM;
    }
    SSL_CTX_set_info_callback(ctx, sniInfoCallback);
    return CURLE_OK;
}

tl::unexpected<std::string> failure(const char* text) { return tl::unexpected(std::string(text)); }

// Which server certificates the handle accepts: signed by the cluster's CAs (else the system's roots) and
// carrying the expected name, unless the kubeconfig turned the check off.
tl::expected<void, std::string> applyServerTrust(CURL* h, const ClusterConnection& c) {
    if (!c.caData.empty()) {
        curl_blob blob{const_cast<char*>(c.caData.data()), c.caData.size(), CURL_BLOB_COPY};
        if (curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK) {
            return failure("cannot use the cluster's CA data");
        }
        trustSystemRoots(h, false);  // the cluster's CAs alone
    }
    if (c.insecureSkipTlsVerify) {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (!c.tlsServerName.empty()) {
        // The chain is still verified by libcurl; the name check moves into OpenSSL (hook above).
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
        if (curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, tlsServerNameHook) != CURLE_OK ||
            curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &c.tlsServerName) != CURLE_OK) {
            return failure("cannot check the server's certificate against tls-server-name");
        }
    } else {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    }
    return {};
}

// How the handle proves who it is: a client certificate, and a bearer token or else a name and password.
tl::expected<void, std::string> applyClientCredentials(CURL* h, const ClusterConnection& c) {
    if (!c.clientCertData.empty() || !c.clientKeyData.empty()) {
        curl_blob cert{const_cast<char*>(c.clientCertData.data()), c.clientCertData.size(), CURL_BLOB_COPY};
        curl_blob key{const_cast<char*>(c.clientKeyData.data()), c.clientKeyData.size(), CURL_BLOB_COPY};
        curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
        curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
        if (curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert) != CURLE_OK ||
            curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key) != CURLE_OK) {
            return failure("cannot use the client certificate");
        }
    }
    if (!c.bearerToken.empty()) {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
        curl_easy_setopt(h, CURLOPT_XOAUTH2_BEARER, c.bearerToken.c_str());
    } else if (!c.username.empty() || !c.password.empty()) {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(h, CURLOPT_USERNAME, c.username.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, c.password.c_str());
    }
    return {};
}

}  // namespace

tl::expected<void, std::string> applyConnectionSettings(CURL* h, const ClusterConnection& c, const std::string& url) {
    if (auto trust = applyServerTrust(h, c); !trust) return trust;
    if (auto credentials = applyClientCredentials(h, c); !credentials) return credentials;
    if (!c.proxyUrl.empty()) {
        curl_easy_setopt(h, CURLOPT_PROXY, c.proxyUrl.c_str());
    } else {
        applyProxyFromEnvironment(h, url);
    }
    return {};
}

}  // namespace orvane
