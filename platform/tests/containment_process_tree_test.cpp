#include "platform/containment/process_tree_fake.h"

#include "platform/tests/containment_conformance.h"

namespace zarn::platform::test {
namespace {

// The fake plays the two kinds of tree: the stubborn one has three live members until terminated,
// the leader alone after a kill.
class FakeWorld {
public:
    explicit FakeWorld(common::async::Runtime&) { }

    std::unique_ptr<ProcessTree> start_exiting()
    {
        return std::make_unique<FakeProcessTree>(clock_, FakeProcessTreeScript {});
    }
    std::unique_ptr<ProcessTree> start_stubborn()
    {
        return std::make_unique<FakeProcessTree>(
            clock_, FakeProcessTreeScript { .exits_on_input_end = false, .count_before_terminate = 3 });
    }
    void pause() { clock_.advance(std::chrono::milliseconds(50)); }

private:
    common::ManualClock clock_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Fake, ContainmentConformance, FakeWorld);

}
}
