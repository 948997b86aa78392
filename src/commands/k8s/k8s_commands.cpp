/*
 * Turns the cluster's Ingress rule hosts into URLs. findK8sURLs opens the cluster and binds a page
 * fetch to it. listIngressHosts follows continue tokens through the paged list and gathers the
 * hosts. urlsFromHosts sorts them and gives two URLs per host. A failed listing is written to the
 * context's error sink and gives nothing, and findK8sURLsPrint writes each URL as one message.
 */
#include <algorithm>
#include <charconv>
#include <iterator>

#include "commands/k8s/k8s_commands.hpp"
#include "commands/k8s/cluster_access.hpp"

namespace orvane {

std::vector<std::string> urlsFromHosts(std::vector<std::string> hosts) {
    std::sort(hosts.begin(), hosts.end());  // std::string compares bytes as unsigned char
    std::vector<std::string> urls;
    urls.reserve(hosts.size() * 2);
    for (std::string& host : hosts) {
        urls.push_back("http://" + host);
        // The http URL is built first because the host string is then prefixed in place and moved
        // out.
        host.insert(0, "https://");
        urls.push_back(std::move(host));
    }
    return urls;
}

// An absent or empty setting falls back to INGRESS_PAGE_SIZE. So does any text that is not wholly
// digits, such as "12abc", "-5" or " 7", and so does a value that overflows size_t or is 0. "250"
// gives 250.
size_t ingressPageSize(const std::optional<std::string>& setting) {
    if (!setting || setting->empty()) return INGRESS_PAGE_SIZE;
    size_t size = 0;
    const char* end = setting->data() + setting->size();
    auto [ptr, ec] = std::from_chars(setting->data(), end, size);
    if (ec != std::errc() || ptr != end || size == 0) return INGRESS_PAGE_SIZE;
    return size;
}

ApiResult<std::vector<std::string>> listIngressHosts(const IngressPageFetch& fetch, size_t limit) {
    bool restarted = false;
    std::vector<std::string> hosts;
    std::string token;
    for (;;) {
        auto page = fetch(token, limit);
        if (!page) {
            // Both the status 410 and the reason "Expired" count as the server no longer holding
            // the snapshot that the token points into.
            const bool expired = page.error().code == 410 || page.error().reason == "Expired";
            // A restart happens at most once, and only when a token was sent. An expiry on the
            // first page, or a second one, is returned as the error.
            if (expired && !token.empty() && !restarted) {
                restarted = true;  // the server dropped the list's snapshot: read a fresh one
                // The fresh listing starts again at the first page, so the hosts already gathered
                // would otherwise appear twice.
                hosts.clear();
                token.clear();
                continue;
            }
            return tl::unexpected(std::move(page.error()));
        }
        // The first page is moved in whole; later pages are appended by moving their strings.
        if (hosts.empty()) hosts = std::move(page->hosts);
        else
            hosts.insert(hosts.end(), std::make_move_iterator(page->hosts.begin()),
                         std::make_move_iterator(page->hosts.end()));
        if (page->continueToken.empty()) return hosts;
        // A server that answers a token with the same token would keep the loop asking for ever.
        if (page->continueToken == token) {
            return tl::unexpected(
                ApiError{"the Ingress list does not advance: the server sent back the continue "
                         "token it was given",
                         "", 0});
        }
        token = std::move(page->continueToken);
    }
}

std::optional<std::vector<std::string>> findK8sURLs(ProcessCommandContext& ctx, const K8sAccess& access) {
    auto cluster = openCluster(ctx, access);
    if (!cluster) return std::nullopt;
    const IngressPageFetch fetch = [&cluster](const std::string& token, size_t limit) {
        return cluster->listIngressHostPage(token, limit);
    };
    // A page size of 0 in the context means no setting was given.
    auto hosts = listIngressHosts(fetch, ctx.ingressPageSize != 0 ? ctx.ingressPageSize : INGRESS_PAGE_SIZE);
    if (!hosts) {
        ctx.errors(hosts.error().message);
        return std::nullopt;
    }
    return urlsFromHosts(std::move(*hosts));
}

void findK8sURLsPrint(ProcessCommandContext& ctx, const K8sAccess& access) {
    auto urls = findK8sURLs(ctx, access);
    if (!urls) return;
    for (const std::string& url : *urls) ctx.messages(url);
}

}  // namespace orvane
