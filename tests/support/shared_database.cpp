/*
 * Gives a test a PostgreSQL database that lives as long as an object does. The environment names
 * the shared cluster; the constructor creates a database there over a short-lived connection, and
 * the destructor drops it. The private cluster is driven through a shell script instead, whose
 * exit status decides success.
 */
#include "shared_database.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace tbtest {

namespace {

std::string env(const char *name) {
    const char *v = std::getenv(name);
    return v ? v : "";
}

// Runs `sql` on the database `conninfo` names; false when the connection or statement fails.
bool run(const std::string &conninfo, const std::string &sql) {
    std::string password = SharedDatabase::password();
    const char *keys[] = {"dbname", "password", nullptr};
    // With the last argument of PQconnectdbParams set to 1, libpq expands "dbname" as a whole
    // connection string. The password travels beside it, so conninfo() need not contain it.
    const char *values[] = {conninfo.c_str(), password.c_str(), nullptr};
    std::unique_ptr<PGconn, void (*)(PGconn *)> c(PQconnectdbParams(keys, values, 1), PQfinish);
    if (!c || PQstatus(c.get()) != CONNECTION_OK) return false;
    std::unique_ptr<PGresult, void (*)(PGresult *)> r(PQexec(c.get(), sql.c_str()), PQclear);
    return PQresultStatus(r.get()) == PGRES_COMMAND_OK || PQresultStatus(r.get()) == PGRES_TUPLES_OK;
}

std::atomic<int> made{0};

}  // namespace

bool SharedDatabase::configured() { return !env("TB_TEST_PG").empty(); }

std::string SharedDatabase::password_file() { return env("TB_TEST_PG_PASSWORD_FILE"); }

std::string SharedDatabase::password() {
    std::ifstream in(password_file());
    std::string p;
    std::getline(in, p);
    return p;
}

SharedDatabase::SharedDatabase() {
    if (!configured()) return;
    // The pid separates test processes running at once, the counter separates objects within one.
    std::string name = "tb_test_" + std::to_string(getpid()) + "_" + std::to_string(made.fetch_add(1));
    // The name is kept only on success: an empty name_ makes available() false and the destructor
    // do nothing.
    if (run(env("TB_TEST_PG"), "CREATE DATABASE " + name)) name_ = name;
}

SharedDatabase::~SharedDatabase() {
    // FORCE ends sessions still open on the database, which would otherwise block the drop.
    if (available()) run(env("TB_TEST_PG"), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}

// TB_TEST_PG must be in key=value form for this to append correctly.
std::string SharedDatabase::conninfo() const { return env("TB_TEST_PG") + " dbname=" + name_; }

PrivateCluster::PrivateCluster(const std::string &dir) : dir_(dir) { running_ = run("start"); }

PrivateCluster::~PrivateCluster() {
    if (running_) run("stop");
}

bool PrivateCluster::restart() const { return run("restart"); }

bool PrivateCluster::run(const std::string &command) const {
    std::string line = std::string(TB_SOURCE_DIR) + "/scripts/pg-test-cluster.sh " + command + " '" + dir_ + "' >/dev/null";
    return std::system(line.c_str()) == 0;
}

bool SharedDatabase::exec(const std::string &sql) const { return run(conninfo(), sql); }

}  // namespace tbtest
