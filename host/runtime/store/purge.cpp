// Retention: the record store's purge of kinds kept by age and count, and of the markers
// removals leave (docs/store.md, "Retention"). It runs on a thread of the store's own, which
// sleeps until a purge is due, and removes through the write path in small batches with a
// pause between them, so the nodes' own writes never wait behind a long purge.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <unordered_set>

#include "common/named_thread.h"
#include "memory/trim.h"
#include "store/record_store.h"

namespace tb {

namespace {

constexpr int64_t kNever = INT64_MAX;
// A purge whose write failed tries again after this long.
constexpr int64_t kRetryAfterS = 60;
// Candidates one purge of a kind gathers at most; a kind further beyond its bounds is purged
// again at once.
constexpr size_t kMaxCandidates = 16384;
// Entries looked at under one hold of the readers' lock.
constexpr size_t kEntriesPerHold = 4096;
// What a removal marker costs in memory: its map node and its place in the marker queue.
constexpr size_t kMarkerBytes = 128;

// The field indexes that lead from `f` to the field named `path` ("userinfo.node_uuid").
std::vector<int> field_path(const Format &f, const std::string &path, const std::string &where) {
    std::vector<int> out;
    const Format *at = &f;
    for (size_t from = 0;;) {
        size_t dot = path.find('.', from);
        std::string name = path.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
        int fi = at ? at->field_index(name) : -1;
        if (fi < 0)
            throw ConfigError(where + ": " + (at ? at->struct_name : path.substr(0, from - 1)) + " has no field '" +
                              name + "'");
        out.push_back(fi);
        if (dot == std::string::npos) return out;
        const Field &fl = at->fields[size_t(fi)];
        if (fl.kind != FieldKind::Nested)
            throw ConfigError(where + ": '" + path.substr(0, dot) + "' is no nested record");
        at = fl.nested;
        from = dot + 1;
    }
}

std::string kind_text(int type, int subtype) {
    return "(" + std::to_string(type) + ", " + std::to_string(subtype) + ")";
}

}  // namespace

void RecordStore::set_retention(const RetentionConfig &config) {
    retention_ = config;
    for (const RetentionRule &rule : config.rules) {
        auto r = std::make_unique<Retained>();
        r->rule = rule;
        r->fmt = formats_.find(rule.type, rule.subtype);
        if (!r->fmt)
            throw ConfigError(rule.where + ".kind': " + kind_text(rule.type, rule.subtype) + " has no format description");
        if (!rule.per.empty()) r->per_path = field_path(*r->fmt, rule.per, rule.where + ".per'");
        if (!rule.ref_field.empty()) {
            std::string where = rule.where + ".keep_referenced";
            r->ref_fmt = formats_.find(rule.ref_type, rule.ref_subtype);
            if (!r->ref_fmt)
                throw ConfigError(where + ".kind': " + kind_text(rule.ref_type, rule.ref_subtype) +
                                  " has no format description");
            r->ref_field = r->ref_fmt->field_index(rule.ref_field);
            const Field *fl = r->ref_field >= 0 ? &r->ref_fmt->fields[size_t(r->ref_field)] : nullptr;
            if (!fl || fl->kind != FieldKind::Bytes || fl->size != sizeof(Uuid))
                throw ConfigError(where + ".field': " + r->ref_fmt->struct_name + " has no BYTE[32] field '" +
                                  rule.ref_field + "'");
        }
        retained_by_fmt_[r->fmt].push_back(r.get());
        if (r->ref_fmt && r->ref_fmt != r->fmt) retained_by_fmt_[r->ref_fmt].push_back(r.get());
        retained_.push_back(std::move(r));
    }
}

bool RecordStore::timed(const Format *f) const {
    if (retained_by_fmt_.empty()) return false;
    auto it = retained_by_fmt_.find(f);
    if (it == retained_by_fmt_.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [f](const Retained *r) { return r->fmt == f && r->rule.max_age_s > 0; });
}

// A kind's purge is due when its oldest entry reaches its age (due_by), or once the writes of
// it, and of the kind naming its records, since its last purge are a share of what it kept:
// so a count is exceeded by at most that share, and each purge's look at the whole kind costs
// each write a constant.
void RecordStore::note_write(const Format *f) {
    if (retained_by_fmt_.empty()) return;
    auto it = retained_by_fmt_.find(f);
    if (it == retained_by_fmt_.end()) return;
    for (Retained *r : it->second) {
        if (r->fmt == f && r->rule.max_age_s) due_by(wall_seconds() + r->rule.max_age_s);
        size_t writes = r->writes.fetch_add(1, std::memory_order_relaxed) + 1;
        if (writes < std::max(retention_.batch, r->kept.load(std::memory_order_relaxed) / 16)) continue;
        if (purge_poked_.exchange(true)) continue;
        MutexLock lock(purge_mu_);
        purge_cv_.notify_all();
    }
}

void RecordStore::due_by(int64_t at) {
    int64_t due = purge_due_.load(std::memory_order_relaxed);
    while (at < due)
        if (purge_due_.compare_exchange_weak(due, at)) {
            MutexLock lock(purge_mu_);
            purge_cv_.notify_all();
            return;
        }
}

void RecordStore::start_purging() {
    if (retained_.empty() && !(shared_ && retention_.removed_max_age_s > 0)) return;
    purge_due_.store(0);  // what the load brought may be beyond the bounds already
    purge_thread_ = named_thread("store-purge", [this] { purge_loop(); });
}

void RecordStore::stop_purging() {
    {
        MutexLock lock(purge_mu_);
        purge_stop_ = true;
    }
    purge_cv_.notify_all();
    if (purge_thread_.joinable()) purge_thread_.join();
}

void RecordStore::purge_loop() {
    for (;;) {
        {
            MutexLock lock(purge_mu_);
            for (;;) {
                if (purge_stop_) return;
                int64_t due = purge_due_.load(), now = wall_seconds();
                if (purge_poked_.load() || due <= now) break;
                if (due == kNever) purge_cv_.wait(purge_mu_);
                else purge_cv_.wait_for(purge_mu_, std::chrono::seconds(due - now));
            }
        }
        purge_poked_.store(false);
        try {
            purge_now();
        } catch (const std::bad_alloc &) {
            due_by(wall_seconds() + kRetryAfterS);
        }
    }
}

bool RecordStore::purge_pause(int ms) {
    MutexLock lock(purge_mu_);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!purge_stop_ && std::chrono::steady_clock::now() < until) purge_cv_.wait_until(purge_mu_, until);
    return !purge_stop_;
}

int64_t RecordStore::purge_now() {
    MutexLock run(purge_run_mu_);
    purge_due_.store(kNever);
    int64_t now = wall_seconds(), next = kNever;
    size_t freed = 0;
    for (auto &r : retained_) next = std::min(next, purge_kind(*r, now, freed));
    if (shared_ && retention_.removed_max_age_s > 0) {
        next = std::min(next, purge_markers(now, freed));
        next = std::min(next, purge_removed_rows(now));
    }
    if (freed) memory_freed(freed);
    due_by(next);
    return next;
}

// Positions count in the order as it was at `at.epoch`; a compaction meanwhile moves them
// (translate). Going back, `at.pos` is the end of what is still to be looked at, which
// translates as a walk's next place does.
template <typename Each>
void RecordStore::each_entry(const Format *f, bool newest_first, Each each) {
    WalkPosition at;
    for (bool first = true;; first = false) {
        ReaderLock lock(mu_);
        Kind *k = kind(f->type, f->subtype);
        if (!k) return;
        at.pos = first && newest_first ? k->order.size() : translate(*k, at.pos, at.epoch);
        at.epoch = k->epoch;
        for (size_t n = 0; n < kEntriesPerHold; n++) {
            if (newest_first ? at.pos == 0 : at.pos >= k->order.size()) return;
            const EntryRef &e = k->order[newest_first ? --at.pos : at.pos++];
            if (e && !each(*e)) return;
        }
    }
}

std::string RecordStore::group_of(const Retained &r, const StoreEntry &e) const {
    if (r.per_path.empty()) return {};
    const auto *rec = static_cast<const std::byte *>(e.record());
    const Format *f = r.fmt;
    for (size_t i = 0; i + 1 < r.per_path.size(); i++) {
        const Field &fl = f->fields[size_t(r.per_path[i])];
        rec += fl.offset;
        f = fl.nested;
    }
    return field_key(*f, f->fields[size_t(r.per_path.back())], rec);
}

bool RecordStore::referenced(const Retained &r, const Uuid &id) {
    return r.ref_fmt && first_here(r.ref_fmt->type, r.ref_fmt->subtype, r.ref_field, id.data()) != nullptr;
}

// One look at the kind, newest first: beyond the count is whatever has more newer records of
// its value than the count before it, and a record is also taken when it is older than the
// age; none the referring kind names is taken (those stay, and do not make the kind due).
// Records stored or removed during the look only make it take fewer, never a newer one.
int64_t RecordStore::select_candidates(Retained &r, int64_t now, std::vector<Candidate> &out) {
    const RetentionRule &rule = r.rule;
    r.writes.store(0, std::memory_order_relaxed);
    std::unordered_set<Uuid, UuidHash> named;
    if (r.ref_fmt) {
        size_t offset = r.ref_fmt->fields[size_t(r.ref_field)].offset;
        each_entry(r.ref_fmt, false, [&](const StoreEntry &e) {
            Uuid id;
            std::memcpy(id.data(), static_cast<const std::byte *>(e.record()) + offset, sizeof id);
            named.insert(id);
            return true;
        });
    }
    std::unordered_map<std::string, size_t> newer;  // of each value: records looked at so far
    int64_t next = kNever;
    size_t looked = 0;
    bool capped = false;
    each_entry(r.fmt, true, [&](const StoreEntry &e) {
        looked++;
        bool over = rule.max_count && ++newer[group_of(r, e)] > rule.max_count;
        bool aged = rule.max_age_s && e.stored_at() + rule.max_age_s <= now;
        if ((over || aged) && named.count(e.uuid())) return true;
        if (!over && !aged) {
            if (rule.max_age_s) next = std::min(next, e.stored_at() + rule.max_age_s);
            return true;
        }
        if (out.size() == kMaxCandidates) {
            capped = true;
            return false;
        }
        out.push_back({e.uuid(), !over});
        return true;
    });
    r.kept.store(looked - out.size(), std::memory_order_relaxed);
    return capped ? now : next;
}

bool RecordStore::remove_batch(Retained &r, const Candidate *batch, size_t n, int64_t now, size_t &freed) {
    const Format *f = r.fmt;
    std::vector<RecordKey> keys;
    for (size_t i = 0; i < n; i++) keys.push_back({f->type, f->subtype, batch[i].id});
    Reservation reserved(*this, std::move(keys));
    PendingWrite w;
    w.fmt = f;
    std::vector<size_t> sizes;
    for (size_t i = 0; i < n; i++) {
        const Candidate &c = batch[i];
        EntryRef e = find_here(c.id, f->type, f->subtype);
        if (!e || (c.by_age && e->stored_at() + r.rule.max_age_s > now)) continue;  // gone, or stored again
        if (referenced(r, c.id)) continue;  // evidence a kept record names
        StoreChange change = StoreChange::of(StoreChange::Op::Remove, f->type, f->subtype, c.id);
        change.row.stored_at = now;
        if (shared_) {
            change.expected = e->row_version();
            change.lenient = true;
        }
        w.changes.push_back(std::move(change));
        sizes.push_back(e->allocation_size());
    }
    if (w.changes.empty()) return true;
    if (!commit(w)) {
        if (w.conflict) return true;  // another node's write came first: the next purge looks again
        counters_.purge_failures.fetch_add(1, std::memory_order_relaxed);
        if (!purge_failing_)
            error_line_("trustbus: store: " + f->struct_name + " " + kind_text(f->type, f->subtype) +
                        ": the retention purge could not remove records: " + w.reason + "; it tries again in " +
                        std::to_string(kRetryAfterS) + " s");
        purge_failing_ = true;
        return false;
    }
    purge_failing_ = false;
    size_t removed = 0;
    for (size_t i = 0; i < w.changes.size(); i++)
        if (!w.changes[i].skipped) {
            removed++;
            freed += sizes[i];
        }
    counters_.purged.fetch_add(removed, std::memory_order_relaxed);
    return true;
}

int64_t RecordStore::purge_kind(Retained &r, int64_t now, size_t &freed) {
    std::vector<Candidate> candidates;
    int64_t next = select_candidates(r, now, candidates);
    for (size_t at = 0; at < candidates.size(); at += retention_.batch) {
        if (at && !purge_pause(retention_.pause_ms)) return next;
        size_t n = std::min(retention_.batch, candidates.size() - at);
        if (!remove_batch(r, candidates.data() + at, n, now, freed)) return std::min(next, now + kRetryAfterS);
    }
    return next;
}

int64_t RecordStore::purge_markers(int64_t now, size_t &freed) {
    const int64_t age = retention_.removed_max_age_s, cutoff = now - age;
    for (;;) {
        size_t dropped = 0;
        int64_t next = kNever;
        {
            WriterLock lock(mu_);
            for (; !markers_.empty() && dropped < retention_.batch; markers_.pop_front()) {
                const MarkerAt &m = markers_.front();
                if (m.at > cutoff) break;
                Kind *k = kind(m.kind.first, m.kind.second);
                if (!k) continue;
                auto it = k->removed_at.find(m.id);
                if (it == k->removed_at.end() || it->second.at != m.at) continue;  // stored or removed again
                k->removed_at.erase(it);
                dropped++;
                if (k->removed_at.bucket_count() > 1024 && k->removed_at.size() * 8 < k->removed_at.bucket_count())
                    k->removed_at.rehash(0);
            }
            if (!markers_.empty() && markers_.front().at > cutoff) next = markers_.front().at + age;
            else if (!markers_.empty()) next = now;
        }
        counters_.markers_purged.fetch_add(dropped, std::memory_order_relaxed);
        freed += dropped * kMarkerBytes;
        if (next != now) return next;
        if (!purge_pause(retention_.pause_ms)) return next;
    }
}

int64_t RecordStore::purge_removed_rows(int64_t now) {
    const int64_t age = retention_.removed_max_age_s;
    int64_t oldest = 0;
    for (;;) {
        std::string reason;
        long n = backend_->purge_removed(now - age, retention_.batch, oldest, reason);
        if (n < 0) {
            counters_.purge_failures.fetch_add(1, std::memory_order_relaxed);
            if (!purge_failing_)
                error_line_("trustbus: store: the purge of removed rows failed: " + reason + "; it tries again in " +
                            std::to_string(kRetryAfterS) + " s");
            purge_failing_ = true;
            return now + kRetryAfterS;
        }
        counters_.removed_rows_purged.fetch_add(uint64_t(n), std::memory_order_relaxed);
        if (size_t(n) < retention_.batch || !purge_pause(retention_.pause_ms)) break;
    }
    return oldest ? std::max(oldest + age, now + 1) : kNever;
}

}  // namespace tb
