// What every Notifications must do, written once and run on the fake (notifications_fake_test.cpp)
// and on the D-Bus client against a notification service of the test's own on a private bus
// (notifications_dbus_itest.cpp), so that the fake cannot drift from the real client.
//
// A harness gives the suite the notifications and plays the session's notification service:
//   Notifications& notifications();
//   std::vector<Notification> received()    what the service was given, in order
//   void stop_service()                     the session has no notification service from now on
//   std::vector<std::uint32_t> closed()     the ids the service was asked to close, in order
//   void close_by_service(id)               the service closes a notification by itself
//   bool settle(is_done)                    the UI thread runs until is_done holds (or a limit)
//   void idle()                             the UI thread runs a while, for what might still come
// and may have a static skip_reason() that says why it cannot run in this process.
//
// Included by exactly one test file of each binary.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/notifications/notifications.h"
#include "platform/tests/harness_test.h"

namespace zarn::platform::notifications::test {

template <typename Harness>
class NotificationsConformance : public platform::test::HarnessTest<Harness> {
protected:
};

TYPED_TEST_SUITE_P(NotificationsConformance);

TYPED_TEST_P(NotificationsConformance, TheServiceGetsEachNotificationAndEachIsAcceptedLaterOnce)
{
    auto& h = *this->harness;
    std::vector<std::expected<void, std::string>> outcomes;
    Notification const saved { .application_name = "Quillomert", .title = "Saved", .body = "Aufnahme gespeichert ✓" };
    Notification const uploaded { .application_name = "Quillomert", .title = "Upload done", .body = "" };
    h.notifications().send(saved, [&](auto outcome) { outcomes.push_back(std::move(outcome)); });
    h.notifications().send(uploaded, [&](auto outcome) { outcomes.push_back(std::move(outcome)); });
    EXPECT_TRUE(outcomes.empty()) << "the answer comes later, on the UI thread";

    ASSERT_TRUE(h.settle([&] { return outcomes.size() == 2; }));
    for (auto const& outcome : outcomes)
        EXPECT_TRUE(outcome) << outcome.error();
    auto const received = h.received();
    ASSERT_EQ(received.size(), 2U);
    EXPECT_EQ(received[0].application_name, "Quillomert");
    EXPECT_EQ(received[0].title, "Saved");
    EXPECT_EQ(received[0].body, "Aufnahme gespeichert ✓");
    EXPECT_EQ(received[1].title, "Upload done");
    EXPECT_EQ(received[1].body, "");

    h.idle();
    EXPECT_EQ(outcomes.size(), 2U) << "each notification is answered once";
}

TYPED_TEST_P(NotificationsConformance, WithoutAServiceTheAnswerIsThatNotificationsAreNotAvailable)
{
    auto& h = *this->harness;
    h.stop_service();
    std::optional<std::expected<void, std::string>> outcome;
    h.notifications().send(Notification { .application_name = "Quillomert", .title = "Saved", .body = "" },
        [&](auto result) { outcome = std::move(result); });

    ASSERT_TRUE(h.settle([&] { return outcome.has_value(); }));
    ASSERT_FALSE(*outcome);
    EXPECT_TRUE(outcome->error().starts_with(not_available_prefix)) << outcome->error();
}

TYPED_TEST_P(NotificationsConformance, AnAcceptedNotificationIsShownUntilTheServiceOrTheCallerClosesIt)
{
    auto& h = *this->harness;
    int answered = 0;
    auto count = [&](std::expected<void, std::string> outcome) {
        EXPECT_TRUE(outcome) << outcome.error();
        ++answered;
    };
    h.notifications().send(Notification { .application_name = "Quillomert", .title = "Saved", .body = "" }, count);
    h.notifications().send(Notification { .application_name = "Quillomert", .title = "Uploaded", .body = "" }, count);
    ASSERT_TRUE(h.settle([&] { return answered == 2; }));
    auto shown = h.notifications().shown();
    ASSERT_EQ(shown.size(), 2U);
    EXPECT_EQ(shown[0].notification.title, "Saved");
    EXPECT_EQ(shown[1].notification.title, "Uploaded");
    EXPECT_NE(shown[0].id, shown[1].id);

    h.notifications().close(shown[0].id, count);
    EXPECT_EQ(answered, 2) << "the answer comes later, on the UI thread";
    ASSERT_TRUE(h.settle([&] { return answered == 3; }));
    EXPECT_EQ(h.closed(), std::vector<std::uint32_t> { shown[0].id });
    ASSERT_EQ(h.notifications().shown().size(), 1U);
    EXPECT_EQ(h.notifications().shown()[0].id, shown[1].id);

    h.close_by_service(shown[1].id);
    ASSERT_TRUE(h.settle([&] { return h.notifications().shown().empty(); }));
    // Closing what is no longer shown asks the service nothing and succeeds.
    h.notifications().close(shown[1].id, count);
    ASSERT_TRUE(h.settle([&] { return answered == 4; }));
    EXPECT_EQ(h.closed(), std::vector<std::uint32_t> { shown[0].id });
}

REGISTER_TYPED_TEST_SUITE_P(NotificationsConformance, TheServiceGetsEachNotificationAndEachIsAcceptedLaterOnce,
    WithoutAServiceTheAnswerIsThatNotificationsAreNotAvailable,
    AnAcceptedNotificationIsShownUntilTheServiceOrTheCallerClosesIt);

}
