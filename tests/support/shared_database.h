// A database of its own for one test, on the private PostgreSQL cluster the test script starts
// (scripts/pg-test-cluster.sh): made fresh, dropped at the end.
#pragma once

#include <string>

namespace tbtest {

class SharedDatabase {
public:
    // Skips nothing itself: check available() and GTEST_SKIP when false.
    SharedDatabase();
    ~SharedDatabase();
    SharedDatabase(const SharedDatabase &) = delete;
    SharedDatabase &operator=(const SharedDatabase &) = delete;

    // True when the test script exported a cluster (TB_TEST_PG) and the database was made.
    static bool configured();
    bool available() const { return !name_.empty(); }
    // The libpq connection string of this database, without the password.
    std::string conninfo() const;
    // The file holding the password (TB_TEST_PG_PASSWORD_FILE).
    static std::string password_file();
    static std::string password();
    // Runs one SQL statement on this database; false when it fails.
    bool exec(const std::string &sql) const;

private:
    std::string name_;
};

// A cluster of the test's own (scripts/pg-test-cluster.sh in `dir`), for a test that restarts
// its database: the shared cluster's other tests must not see that. Stopped at the end.
class PrivateCluster {
public:
    explicit PrivateCluster(const std::string &dir);
    ~PrivateCluster();
    PrivateCluster(const PrivateCluster &) = delete;
    PrivateCluster &operator=(const PrivateCluster &) = delete;
    bool running() const { return running_; }
    std::string conninfo() const { return "host=" + dir_ + " user=trustbus dbname=postgres"; }
    std::string password_file() const { return dir_ + "/password"; }
    // Restarts it (fast shutdown: sessions are cut); true when it came back.
    bool restart() const;

private:
    bool run(const std::string &command) const;
    std::string dir_;
    bool running_ = false;
};

}  // namespace tbtest
