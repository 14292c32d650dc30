// A webhook receiver for the tests: an HTTP server on a loopback port that keeps every POST
// it is sent (its headers and body) and answers 200, or 503 while told to refuse.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tbtest {

struct Delivery {
    std::string signature;  // the X-Trustbus-Signature header
    std::string body;
    bool accepted = false;  // answered 200
};

class WebhookReceiver {
public:
    WebhookReceiver();  // listens on a free loopback port
    ~WebhookReceiver();
    int port() const { return port_; }
    void refuse(bool yes) { refusing_ = yes; }
    std::vector<Delivery> deliveries();

private:
    void serve();
    void answer(int fd);
    int listen_fd_ = -1, port_ = 0;
    std::atomic<bool> refusing_{false}, stopping_{false};
    std::mutex mu_;
    std::vector<Delivery> deliveries_;
    std::thread thread_;
};

}  // namespace tbtest
