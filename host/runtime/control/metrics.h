// The node's metrics: per-module counters and queue depths, peer links, drops, and the audit
// trail's sign-on and verdict counts. Read with `trustbusctl metrics` (the control socket's
// "metrics" op) and, when the configuration sets metrics_port, as Prometheus text over HTTP
// on the loopback address, which the daemon serves (docs/operator.md, "Metrics").
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "node/node.h"

namespace tb {

// A snapshot; any thread may take one.
nlohmann::json node_metrics(Node &node);
// The snapshot in Prometheus' text exposition format.
std::string prometheus_text(const nlohmann::json &metrics);

}  // namespace tb
