// What the speech runtime reports through, given by the program: the web interface's transcription
// events, the cloud connection and the edge log. The desktop implements it over its EdgeHost, the
// cloud link's current connection and "logs.jsonl"; tests record the calls.
//
// Threads: every operation may be called from any task or thread and never fails towards its
// caller.
#pragma once

#include "common/json/json_fwd.h"

#include <string_view>

namespace zarn::stt {

class TranscriptionHost {
public:
    virtual ~TranscriptionHost() = default;

    // "zarn://transcribe-start" with a null payload.
    virtual void transcribe_start() const = 0;
    // "zarn://transcribe-status" with the text.
    virtual void transcribe_status(std::string_view status) const = 0;
    // "zarn://transcribe-log" with the record.
    virtual void transcribe_log(common::json::Value record) const = 0;
    // Puts the message into the open cloud connection's outbox; false (dropped) without one.
    virtual bool send_to_cloud(common::json::Value message) const = 0;
    // Appends one record of `kind` to the edge log.
    virtual void append_edge_log(std::string_view kind, common::json::Value const& record) const = 0;
};

}
