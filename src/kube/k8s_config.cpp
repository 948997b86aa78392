/*
 * Configures one curl easy handle for a cluster connection, in this order: the server's CA, TLS
 * peer and host checks, the client certificate and key, then bearer or basic credentials, then the
 * proxy. A proxy set in the connection is used as is; otherwise the proxy is chosen from the
 * environment for the URL. Only a CA or client certificate that curl refuses yields an error text;
 * every other setting's result is ignored.
 */
#include "kube/k8s_config.hpp"

#include "net/proxy.hpp"

namespace orvane {

std::optional<std::string> applyConnectionSettings(CURL* h, const K8sConfig& c, const std::string& url) {
    if (!c.caData.empty()) {
        // CURL_BLOB_COPY makes curl copy the bytes, so the blob need not outlive this call.
        curl_blob blob{const_cast<char*>(c.caData.data()), c.caData.size(), CURL_BLOB_COPY};
        if (curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK) return "cannot use the cluster's CA data";
    }
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, c.insecureSkipTlsVerify ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, c.insecureSkipTlsVerify ? 0L : 2L);
    // Either part being set is enough; an empty half is still handed to curl as an empty blob.
    if (!c.clientCertData.empty() || !c.clientKeyData.empty()) {
        curl_blob cert{const_cast<char*>(c.clientCertData.data()), c.clientCertData.size(), CURL_BLOB_COPY};
        curl_blob key{const_cast<char*>(c.clientKeyData.data()), c.clientKeyData.size(), CURL_BLOB_COPY};
        curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
        curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
        if (curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert) != CURLE_OK ||
            curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key) != CURLE_OK)
            return "cannot use the client certificate";
    }
    // A bearer token wins: username and password are not sent when both are configured.
    if (!c.bearerToken.empty()) {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
        curl_easy_setopt(h, CURLOPT_XOAUTH2_BEARER, c.bearerToken.c_str());
    } else if (!c.username.empty() || !c.password.empty()) {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(h, CURLOPT_USERNAME, c.username.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, c.password.c_str());
    }
    if (!c.proxyUrl.empty()) {
        curl_easy_setopt(h, CURLOPT_PROXY, c.proxyUrl.c_str());
    } else {
        applyProxyFromEnvironment(h, url);
    }
    return std::nullopt;
}

}  // namespace orvane
