// Start-up recovery of recordings whose process died (crash, kill, power loss, logout) before the
// stop had put them in the upload queue. Each recording leaves a marker (recording_marker.h) from
// its start until the stop has queued it, so every marker found at start-up that this process did
// not write is an interrupted recording. For each one, in marker-name order:
//
// 1. Already in the upload queue (the process died after the enqueue, before the marker went):
//    the marker is removed; nothing else happens.
// 2. The capture files' header sizes are set from their lengths (repair_wav_sizes), so that
//    everything that reached the disk counts.
// 3. The final file is made as the stop makes it (produce_final_wav): the stereo merge when the
//    system-audio capture was running and its file is usable, else the microphone file alone. A
//    microphone file that is gone while the final file exists means the stop had got that far: the
//    final file is used as it is.
// 4. The recording is queued with the stop's own finalize_recording (journal event "enqueued",
//    "upload-queue:changed" posted to the UI thread), its duration taken from the final file.
// 5. The marker is removed.
//
// A file that cannot be repaired (not a recording WAV header) is left as it is and logged; a
// recording whose microphone file cannot be used keeps its marker and is tried again at the next
// start-up (its folder may be on a drive that is not mounted yet). Recovery never deletes a file
// whose audio is not in the queued file: only the capture files that the merge has just copied, and
// a system-audio file of a capture that never started, as the stop does.
//
// Without an installed upload queue (the local data folder failed at start-up) nothing is touched.
//
// Thread rules: blocking file work; run it on the blocking pool, after the upload queue is
// installed. It takes the recording state lock only to list the markers, skipping those of session
// ids this process handed out, so a recording started meanwhile is never touched.
#pragma once

#include <string>
#include <vector>

#include "desktop/recording/recording_services.h"

namespace zarn::desktop::recording {

// What the recovery did, by session id.
struct RecoveryOutcome {
    // Newly queued.
    std::vector<std::string> queued;
    // Found in the queue already; only the marker was removed.
    std::vector<std::string> already_queued;
    // Left for the next start-up (marker kept), each with the logged reason.
    std::vector<std::string> left;
};

RecoveryOutcome recover_interrupted_recordings(RecordingContext const& context);

}
