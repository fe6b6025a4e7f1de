/*
 * Assembles the application context from the compiled-in configuration, icon, assets and
 * permission tables, either on the calling thread or on a short-lived one with a larger stack. In
 * the second case the caller lends the thread a result slot, the thread fills it with a context or
 * an error text, and the caller joins before reading it.
 */
#include "desktop/config/generated_context.h"

#include <exception>
#include <optional>

#include <pthread.h>

#include "common/try.h"
#include "desktop/assets/embedded_asset_table.h"

namespace zarn::desktop::config {

namespace {

constexpr std::size_t context_thread_stack_bytes = 8 * 1024 * 1024;

// The slot is empty until the thread has run, hence the optional around the expected value.
struct ContextThreadResult {
    std::optional<std::expected<GeneratedContext, std::string>> context;
};

void* build_on_thread(void* argument)
{
    auto* result = static_cast<ContextThreadResult*>(argument);
    // Nothing may escape a thread function; an exception becomes the build's error.
    try {
        result->context = build_generated_context();
    } catch (std::exception const& error) {
        result->context = std::unexpected(std::string("building the application context failed: ") + error.what());
    }
    return nullptr;
}

}

std::expected<GeneratedContext, std::string> build_generated_context()
{
    auto config = TRY(build_app_config());
    auto version = TRY(parse_semantic_version(config.version));
    PackageIdentity package {
        .name = config.product_name,
        .version = std::move(version),
        .authors = "Zarn",
        .description = "Zarn Desktop",
        .package_name = "zarn-desktop",
    };
    // The package took its copy of the product name earlier; moving the configuration before that
    // would leave the name unspecified.
    return GeneratedContext {
        .config = std::move(config),
        .package = std::move(package),
        .default_window_icon = default_window_icon(),
        .assets = EmbeddedAssets(web_asset_table()),
        .permissions = build_command_permissions(),
    };
}

std::expected<GeneratedContext, std::string> build_generated_context_on_large_stack()
{
    constexpr auto thread_error = "unable to create thread with 8MiB stack";
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return std::unexpected(thread_error);
    // The thread writes to this local through a pointer, so the function must not return before
    // the join.
    ContextThreadResult result;
    pthread_t thread;
    bool started = pthread_attr_setstacksize(&attributes, context_thread_stack_bytes) == 0
        && pthread_create(&thread, &attributes, build_on_thread, &result) == 0;
    // Needed whether or not the thread started; a running thread does not depend on the attributes
    // it was created with.
    pthread_attr_destroy(&attributes);
    if (!started)
        return std::unexpected(thread_error);
    pthread_join(thread, nullptr);
    return std::move(*result.context);
}

}
