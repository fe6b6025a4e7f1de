/*
 * Ties native interface work to the thread that attached the shell: that thread runs it directly,
 * others post it, and before attachment it is dropped.
 */
#include "desktop/native_ui/native_ui.h"

namespace zarn::desktop {

NativeUi::NativeUi(NativeUiSettings settings)
    : settings_(std::move(settings))
{
    // An empty function passed explicitly overrides the member's default, and calling it would
    // throw.
    if (!settings_.text)
        settings_.text = native_text;
}

void NativeUi::attach_shell(platform::shell::Shell& shell)
{
    shell_ = &shell;
    ui_thread_ = std::this_thread::get_id();
}

void NativeUi::run_on_ui(std::function<void()> work)
{
    if (shell_ == nullptr)
        return;
    if (std::this_thread::get_id() == ui_thread_)
        work();
    else
        shell_->post(std::move(work));
}

}
