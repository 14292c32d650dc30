// The wire format between nodes (docs/wire.md): length-prefixed frames holding one message
// each, its records and expansions encoded by the format descriptions.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "formats/format.h"
#include "messages/message.h"
#include "routing/routes.h"

namespace tb {

constexpr uint8_t kWireVersion = 2;
constexpr size_t kFrameHeader = 4;  // big-endian payload length

// The frame for `m` (header and payload). Its sender is not sent: the receiver takes the
// peer's authenticated identity.
std::string encode_frame(const Message &m, const RouteTable &routes);

// The payload's length from a frame header.
uint32_t frame_length(const char *header);

// Bounds on what one frame may make the receiver allocate (docs/wire.md), checked before
// the allocation.
struct DecodeLimits {
    size_t max_records = 256;
    size_t max_expansions = 64;
    size_t max_bytes = size_t(4) << 20;  // records and expansions as decoded in memory
};

// Why a payload did not decode. A kind this node has no format for (of the message or of an
// expansion) leaves the frame around it whole, so the receiver may refuse that one message
// and keep the connection; anything else (past `limits` too) means the stream cannot be
// trusted any further.
enum class DecodeFault { Malformed, UnknownKind };

// Decodes one payload. Null on anything malformed or past `limits`, with `error` naming what
// and `fault` (when given) saying which of the two it was.
std::unique_ptr<Message> decode_payload(std::string_view payload, const FormatRegistry &formats,
                                        const RouteTable &routes, std::string &error,
                                        DecodeFault *fault = nullptr,
                                        const DecodeLimits &limits = DecodeLimits{});

}  // namespace tb
