/*
 * Decides whether a URL may be delivered to, and makes one blocking libcurl request to it. post()
 * does not repeat the check of target_allowed(), so a caller runs that first for each target. No
 * state is kept between calls: each post() makes and frees its own handle.
 */
#include "http_post.h"

#include <curl/curl.h>

#include <memory>

namespace webhook {

namespace {

struct CurlFree {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
    void operator()(CURLU *u) const { curl_url_cleanup(u); }
};

bool is_loopback(const std::string &host) {
    return host == "localhost" || host == "[::1]" || host == "::1" || host.rfind("127.", 0) == 0;
}

// Returning the full byte count tells libcurl that the answer was consumed; a smaller count would
// abort the transfer. Without a callback libcurl would write the answer to stdout.
size_t discard(char *, size_t size, size_t count, void *) { return size * count; }

}  // namespace

bool target_allowed(const Target &t, std::string &why) {
    std::unique_ptr<CURLU, CurlFree> u(curl_url());
    // Both start as null because the chain below can stop before either is set, and curl_free
    // accepts null.
    char *scheme = nullptr, *host = nullptr;
    if (!u || curl_url_set(u.get(), CURLUPART_URL, t.url.c_str(), 0) != CURLUE_OK ||
        curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
        curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
        why = "'" + t.url + "' is not a URL";
        curl_free(scheme);
        curl_free(host);
        return false;
    }
    std::string s = scheme, h = host;
    curl_free(scheme);
    curl_free(host);
    if (s == "https" && !t.ca_file.empty()) return true;
    if (s == "https") why = "'" + t.url + "': an https target needs its \"ca_file\"";
    else if (s == "http" && is_loopback(h)) return true;
    else why = "'" + t.url + "': only https, or http to a loopback address, is delivered to";
    return false;
}

bool post(const Target &t, const std::string &body, const std::vector<std::string> &headers, long timeout_ms,
          std::string &why) {
    std::unique_ptr<CURL, CurlFree> c(curl_easy_init());
    if (!c) {
        why = "libcurl could not start";
        return false;
    }
    // Replaces the form-encoded content type libcurl would otherwise send with POSTFIELDS.
    curl_slist *list = curl_slist_append(nullptr, "Content-Type: application/json");
    for (const std::string &h : headers) list = curl_slist_append(list, h.c_str());
    std::unique_ptr<curl_slist, CurlFree> owned(list);
    curl_easy_setopt(c.get(), CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, list);
    // libcurl keeps this pointer without copying, so the body must stay unchanged until the
    // transfer ends. The explicit size lets it hold zero bytes.
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
    // A redirect could lead to a place target_allowed() never judged, so it is not followed: a 302
    // ends as a failure below.
    curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, discard);
    if (!t.ca_file.empty()) curl_easy_setopt(c.get(), CURLOPT_CAINFO, t.ca_file.c_str());
    CURLcode rc = curl_easy_perform(c.get());
    long status = 0;
    curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
    // Checked before the status, which stays 0 when no answer arrived, as after a refused
    // connection.
    if (rc != CURLE_OK) {
        why = curl_easy_strerror(rc);
        return false;
    }
    if (status < 200 || status > 299) {
        why = "the receiver answered " + std::to_string(status);
        return false;
    }
    return true;
}

}  // namespace webhook
