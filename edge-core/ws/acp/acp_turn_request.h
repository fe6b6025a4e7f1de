// The cloud's "acp_request": one prompt for one conversation of one running agent, admitted into
// the turn journal exactly once, run as a turn and answered with one final "acp_result" (the turn's
// frames stream meanwhile, acp_turn_events.h). Every message of the request goes to the connection
// that is current when it is sent.
//
// Answers before the agent look-up (no log entry): "no agent id in the request"
// (acp_agent_missing), "acp_conversation_invalid: reserved conversation id", "the prompt is empty"
// (acp_prompt_empty), "invalid ACP prompt blocks: {}" and "the prompt must be text or ACP blocks"
// (acp_prompt_invalid), "admission protocol 1 requires the original issued_at_ms timestamp"
// (acp_admission_invalid), the journal's open texts. After it (one "acp" line in logs.jsonl and the
// host's acp_log): find_running_agent's texts, "ACP prompt size limit exceeded", the journal's
// failure text, "acp_turn_conflict: retained admission has different content or timestamp",
// "{code}: the ACP agent does not accept {what}", "ACP turn admission capacity exceeded", "ACP
// preparation capacity exceeded", admit_turn's texts, "ACP prompt task: {}", the turn's failure.
//
// A conversation the cloud names must not be one of the keys the service makes itself (the
// configuration probe's, a request's own "request:{id}"): those are refused.
//
// Threads: a coroutine on the service's executor; the journal's admission steps run on the
// blocking pool under the agent's admission lock.
#pragma once

#include "common/json/json_value.h"
#include "edge-core/acp/proto/acp_content_block.h"
#include "edge-core/ws/acp/acp_service.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::edge::acp {

struct CodedError {
    std::string text;
    std::optional<std::string> code {};

    friend bool operator==(CodedError const&, CodedError const&) = default;
};

// "zarn-edge:config-probe" and every key beginning "request:".
bool is_reserved_conversation(std::string_view conversation);

// The "prompt" member as content blocks (a text is one text block), refusing empty prompts.
std::expected<std::vector<ContentBlock>, CodedError> read_turn_prompt(common::json::Value const& message);

// "admission_protocol" and "issued_at_ms": none, or the issued time of protocol 1.
std::expected<std::optional<std::uint64_t>, CodedError> read_admission_stamp(common::json::Value const& message);

// "ACP prompt size limit exceeded" when the blocks written as compact JSON pass `max_bytes`.
std::optional<std::string> prompt_size_refusal(std::vector<ContentBlock> const& blocks, std::size_t max_bytes);

// The blocks as the journal's text: texts as they are, every other block as a digest placeholder,
// joined by "\n".
std::string prompt_text_checkpoint(std::vector<ContentBlock> const& blocks);
// The SHA-256 of the whole list's compact JSON when a block is not text; none otherwise.
std::optional<std::string> prompt_attachment_digest(std::vector<ContentBlock> const& blocks);

// The first block the agent does not accept: "{code}: the ACP agent does not accept {what}".
std::optional<std::string> unsupported_prompt_block(
    std::vector<ContentBlock> const& blocks, PromptCapabilities const& capabilities);

boost::asio::awaitable<void> handle_acp_request(
    std::shared_ptr<AcpService const> service, WsHandlerContext context, common::json::Value message);

}
