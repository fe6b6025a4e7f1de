// The fake `op` (testing/fake_op/op) set up for one test: its folder first on PATH, a record file in
// a private folder, and the FAKE_OP_* variables that script the run (listed in the script). Every
// variable it changes is put back when the object goes.
//
//     zarn::test::FakeOp fake_op;
//     fake_op.set("FAKE_OP_STDOUT", "value");
//     fake_op.set("FAKE_OP_EXIT", "0");
//     … run the code under test, which starts "op" …
//     EXPECT_EQ(fake_op.runs().at(0).arguments, (std::vector<std::string> { "read", … }));
//
// Not thread-safe (it changes the environment): use it from the test's main thread, while no other
// thread reads the environment or starts a process.
#pragma once

#include "testing/scoped_environment.h"
#include "testing/temp_folder.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zarn::test {

class FakeOp {
public:
    // One start of the fake, as it recorded itself.
    struct Run {
        int pid = 0;
        std::vector<std::string> arguments;
    };

    FakeOp();

    // The folder that holds the script, named "op".
    static std::filesystem::path folder();

    // Sets a FAKE_OP_* variable (nullopt removes it) for the rest of the object's life.
    void set(std::string const& name, std::optional<std::string> const& value);
    // Makes every later run wait until open_latch(); the runs started before it wait too.
    void hold_at_latch();
    void open_latch();

    // Every run so far, in the order they started.
    std::vector<Run> runs() const;
    std::filesystem::path const& record_path() const { return record_path_; }
    // A private folder of the test's, for files the script reads (FAKE_OP_STDOUT_FILE).
    std::filesystem::path const& scratch_folder() const { return folder_.path(); }

private:
    TempFolder folder_ { "zarn-fake-op" };
    std::filesystem::path record_path_;
    std::filesystem::path latch_path_;
    ScopedEnvironment environment_;
};

// Whether a process with this id exists, a zombie included (its /proc entry is there until it is
// reaped).
bool process_exists(int pid);

}
