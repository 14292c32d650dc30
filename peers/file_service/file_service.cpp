// file_service: serves granted file requests from one root folder of the server, answering
// with the file's data (769, 2). A name that would leave the root (an absolute path, a ".."
// part, a link that points out of it), or a file that cannot be read, is answered with a
// notice whose result is -3. para: {"root": "files", "max_bytes": 1048576}.
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <module_frame.h>
#include <record_kinds.h>

#include "access_audit.h"
#include "peer_support.h"

namespace {

std::string root;  // canonical, no trailing slash
size_t max_bytes = 1 << 20;
constexpr int kRefused = -3;

// The canonical path of `name` inside the root, or empty when it would leave it.
std::string resolve(const char *name) {
    namespace fs = std::filesystem;
    if (!name || !*name) return {};
    fs::path rel(name);
    if (rel.is_absolute()) return {};
    for (const auto &part : rel)
        if (part == "..") return {};
    std::error_code ec;
    fs::path real = fs::canonical(fs::path(root) / rel, ec);
    if (ec) return {};
    std::string s = real.string();
    if (s.compare(0, root.size() + 1, root + "/") != 0) return {};
    return s;
}

int notice(void *sub_proc, void *msg, const char *name) {
    record_FILE_TRANS_FILE_NOTICE n{};
    n.filename = const_cast<char *>(name);
    n.result = kRefused;
    void *out = message_create(DTYPE_FILE_TRANS, SUBTYPE_FILE_TRANS_FILE_NOTICE, msg);
    if (!out) return TB_EINVAL;
    message_add_record(out, &n);
    printf("file_service: refused %s\n", name ? name : "(no name)");
    peer::audit_access(sub_proc, "file_service", name, message_get_sender(msg), "refused");
    return ex_module_sendmsg(sub_proc, out);
}

int serve(void *sub_proc, void *msg) {
    record_FILE_TRANS_REQUEST *req = nullptr;
    message_get_record(msg, reinterpret_cast<void **>(&req), 0);
    if (!req) return TB_EINVAL;
    std::string path = resolve(req->filename);
    if (path.empty() || !std::filesystem::is_regular_file(path)) return notice(sub_proc, msg, req->filename);
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return notice(sub_proc, msg, req->filename);
    if (data.size() > max_bytes) return notice(sub_proc, msg, req->filename);
    record_FILE_TRANS_FILE_DATA answer{};
    std::memcpy(answer.uuid, req->uuid, 32);
    answer.filename = req->filename;
    answer.data_size = int(data.size());
    answer.file_data = reinterpret_cast<BYTE *>(data.data());
    void *out = message_create(DTYPE_FILE_TRANS, SUBTYPE_FILE_TRANS_FILE_DATA, msg);
    if (!out) return TB_EINVAL;
    int ret = message_add_record(out, &answer);
    if (ret < 0) return ret;
    printf("file_service: served %s (%d bytes)\n", req->filename, answer.data_size);
    peer::audit_access(sub_proc, "file_service", req->filename, message_get_sender(msg), "granted");
    return ex_module_sendmsg(sub_proc, out);
}

const struct frame_rule rules[] = {{DTYPE_FILE_TRANS, SUBTYPE_FILE_TRANS_REQUEST, serve}};
const struct frame_table table = PEER_FRAME_TABLE(rules);

}  // namespace

extern "C" {

}  // extern "C"

namespace {
// The para, read alike by init and by `trustbusd check`: the root folder must exist.
bool read_para(void *para, std::string &root_folder, size_t &limit) {
    nlohmann::json p = peer::para_of(para);
    long long bytes = 0;
    std::string root_text;
    if (!peer::para_known(p, "file_service", {"root", "max_bytes"}) ||
        !peer::para_text(p, "file_service", "root", "files", root_text) ||
        !peer::para_integer(p, "file_service", "max_bytes", 1, 1LL << 30, 1LL << 20, bytes))
        return false;
    std::error_code ec;
    root_folder = std::filesystem::canonical(peer::para_path(p, "root", "files"), ec).string();
    if (ec || root_folder.empty()) {
        print_velkerr("file_service: root folder %s not found", peer::para_path(p, "root", "files").c_str());
        return false;
    }
    limit = size_t(bytes);
    return true;
}
}  // namespace

extern "C" {

TB_EXPORT int file_service_check(void *, void *para) {
    std::string folder;
    size_t limit = 0;
    return read_para(para, folder, limit) ? 0 : TB_EINVAL;
}

TB_EXPORT int file_service_init(void *, void *para) { return read_para(para, root, max_bytes) ? 0 : TB_EINVAL; }

FRAME_START(file_service, table)

}  // extern "C"
