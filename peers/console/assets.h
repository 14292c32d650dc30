// The files the console serves from memory (web/ and openapi.json, built in by embed.cmake): the
// page needs nothing from the network.
#pragma once

#include <string_view>

namespace console {

struct Asset {
    const char *path;          // as served, e.g. "/app.js"
    const char *content_type;
    std::string_view body;
};

// The asset served at `path`, or null.
const Asset *find_asset(std::string_view path);
// The OpenAPI document, which is also the console's table of routes.
std::string_view openapi_document();

}  // namespace console
