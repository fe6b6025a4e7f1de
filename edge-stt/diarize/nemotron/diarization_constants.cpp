/*
 * Loads the diarizer's constants in stages that feed one another: the whole file goes into memory,
 * its ZIP entries become typed arrays in a map, the map fills the constants struct, and the struct
 * is checked for consistency. The first error ends the load and comes back as text. Inner stages
 * word their errors without the file's path, which the outermost function puts in front. Small
 * holders release the libzip handles on every return path.
 */
#include "edge-stt/diarize/nemotron/diarization_constants.h"

#include "common/error/system_error_text.h"
#include "common/files/path_text.h"
#include "common/try.h"

#include <fmt/format.h>
#include <zip.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace zarn::stt {

namespace {

// Discards rather than closes, because the archive is only read and has no changes to write back.
struct ZipArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
// Not copyable: a libzip error may own its message text, and two holders would release it twice.
struct ZipErrorHolder {
    zip_error_t error;
    ZipErrorHolder() { zip_error_init(&error); }
    ~ZipErrorHolder() { zip_error_fini(&error); }
    ZipErrorHolder(ZipErrorHolder const&) = delete;
    ZipErrorHolder& operator=(ZipErrorHolder const&) = delete;
};

std::string zip_error_text(zip_error_t* error)
{
    return zip_error_strerror(error);
}

// Reads until end of file without relying on a size; an empty file gives an empty string, not an
// error.
std::expected<std::string, common::SystemError> read_whole_file(std::filesystem::path const& path)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(common::SystemError::last());
    std::string content;
    char buffer[8192];
    while (true) {
        ssize_t const n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so the same read is simply
            // repeated.
            if (errno == EINTR)
                continue;
            // Saved before the close, which could overwrite errno.
            auto const error = common::SystemError::last();
            ::close(fd);
            return std::unexpected(error);
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

// Removes one suffix at most: "hidden_size.npy" becomes "hidden_size", and a name without the
// suffix stays as it is.
std::string key_of(std::string_view entry_name)
{
    constexpr std::string_view suffix = ".npy";
    if (entry_name.size() >= suffix.size() && entry_name.substr(entry_name.size() - suffix.size()) == suffix)
        entry_name.remove_suffix(suffix.size());
    return std::string(entry_name);
}

using NpzEntries = std::map<std::string, NpyArray, std::less<>>;

// Only 64-bit signed elements are accepted, and exactly one of them. Zero passes here; the sizes
// that must not be zero are caught by the later validation.
std::expected<std::uint64_t, std::string> int_scalar(NpzEntries const& entries, std::string_view key)
{
    auto const found = entries.find(key);
    if (found == entries.end())
        return std::unexpected(fmt::format("`{}` missing", key));
    auto const* values = std::get_if<std::vector<std::int64_t>>(&found->second.elements);
    // Refusing negatives here is what makes the unsigned cast below value-preserving; -1 would
    // otherwise turn into a huge count.
    if (values == nullptr || values->size() != 1 || values->front() < 0)
        return std::unexpected(fmt::format("`{}` is not a non-negative integer scalar", key));
    return static_cast<std::uint64_t>(values->front());
}

std::expected<double, std::string> float_scalar(NpzEntries const& entries, std::string_view key)
{
    auto const found = entries.find(key);
    if (found == entries.end())
        return std::unexpected(fmt::format("`{}` missing", key));
    // Only double elements match; a single value stored as float32 is refused, not widened.
    auto const* values = std::get_if<std::vector<double>>(&found->second.elements);
    if (values == nullptr || values->size() != 1)
        return std::unexpected(fmt::format("`{}` is not a float scalar", key));
    return values->front();
}

// Moves the vector out of the map, so it can be taken only once. Its length is not checked here
// but against hidden_size during validation.
std::expected<std::vector<float>, std::string> take_silence_embeds(NpzEntries& entries)
{
    auto const found = entries.find("silence_embeds");
    if (found == entries.end())
        return std::unexpected(std::string("`silence_embeds` missing"));
    auto* values = std::get_if<std::vector<float>>(&found->second.elements);
    if (values == nullptr)
        return std::unexpected(std::string("`silence_embeds` is not float32"));
    return std::move(*values);
}

// Takes the map by value because the embedding is moved out of it. Keys are looked up in the order
// below, so with several bad entries the first one listed is reported; entries with other keys are
// ignored.
std::expected<DiarizationConstants, std::string> constants_from(NpzEntries entries)
{
    DiarizationConstants c;
    c.hidden_size = TRY(int_scalar(entries, "hidden_size"));
    c.num_speakers = TRY(int_scalar(entries, "num_speakers"));
    c.subsampling_factor = TRY(int_scalar(entries, "subsampling_factor"));
    c.chunk_length = TRY(int_scalar(entries, "chunk_length"));
    c.chunk_right_context = TRY(int_scalar(entries, "chunk_right_context"));
    c.fifo_length = TRY(int_scalar(entries, "fifo_length"));
    c.speaker_cache_update_period = TRY(int_scalar(entries, "speaker_cache_update_period"));
    c.speaker_cache_length = TRY(int_scalar(entries, "speaker_cache_length"));
    c.speaker_cache_silence_frames_per_speaker = TRY(int_scalar(entries, "speaker_cache_silence_frames_per_speaker"));
    c.prediction_score_threshold = TRY(float_scalar(entries, "prediction_score_threshold"));
    c.latest_frames_score_boost = TRY(float_scalar(entries, "latest_frames_score_boost"));
    c.strong_boost_rate = TRY(float_scalar(entries, "strong_boost_rate"));
    c.weak_boost_rate = TRY(float_scalar(entries, "weak_boost_rate"));
    c.min_positive_scores_rate = TRY(float_scalar(entries, "min_positive_scores_rate"));
    c.silence_embeds = TRY(take_silence_embeds(entries));
    // Runs last because it compares fields with each other and needs all of them filled.
    TRY(validate_diarization_constants(c));
    return c;
}

}

// Walks the entries in archive order and parses each fully in memory; one bad entry fails the
// whole archive, even if its key would never be used.
std::expected<NpzEntries, std::string> parse_npz(std::string_view archive_bytes)
{
    ZipErrorHolder error;
    // The source does not own the bytes (freep 0); the archive reads them only while it is open.
    zip_source_t* source = zip_source_buffer_create(archive_bytes.data(), archive_bytes.size(), 0, &error.error);
    if (source == nullptr)
        return std::unexpected(fmt::format("not an npz archive: {}", zip_error_text(&error.error)));
    // On success the archive takes over the source and frees it when discarded.
    std::unique_ptr<zip_t, ZipArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error.error));
    if (!archive) {
        // A failed open leaves the source with the caller, so it must be freed here.
        zip_source_free(source);
        return std::unexpected(fmt::format("not an npz archive: {}", zip_error_text(&error.error)));
    }

    NpzEntries entries;
    zip_int64_t const count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t index = 0; index < count; ++index) {
        auto const i = static_cast<zip_uint64_t>(index);
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive.get(), i, 0, &stat) != 0)
            return std::unexpected(fmt::format("npz entry {}: {}", index, zip_strerror(archive.get())));
        // Each stat field has meaning only when its bit in `valid` is set, so the bit is tested
        // before the field is read.
        if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE)
            return std::unexpected(fmt::format("npz entry {}: encrypted entries are not supported", index));
        // libzip would unpack a compressed entry by itself when reading, so this check is what
        // limits the format to stored entries.
        if ((stat.valid & ZIP_STAT_COMP_METHOD) && stat.comp_method != ZIP_CM_STORE)
            return std::unexpected(fmt::format("npz entry {}: compressed entries are not supported", index));
        // Copied into a string of its own. From here on errors can name the key; earlier ones have
        // only the index.
        std::string const key = key_of((stat.valid & ZIP_STAT_NAME) ? stat.name : "");

        // Opened inside the loop, so each entry is closed before the next one opens and before the
        // archive is discarded.
        std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive.get(), i, 0));
        if (!file)
            return std::unexpected(fmt::format("npz entry {}: {}", index, zip_strerror(archive.get())));

        // libzip checks the CRC-32 when the last byte has been read.
        std::string data;
        char buffer[8192];
        // Has to continue until a read returns 0: stopping at the expected size could miss a
        // failure reported at the end.
        while (true) {
            zip_int64_t const n = zip_fread(file.get(), buffer, sizeof buffer);
            if (n < 0) {
                // Read errors are kept on the entry's handle, not on the archive, hence the
                // different source of the text.
                zip_error_t* file_error = zip_file_get_error(file.get());
                std::string const reason = zip_error_code_zip(file_error) == ZIP_ER_CRC
                    ? std::string("Invalid checksum")
                    : zip_error_text(file_error);
                return std::unexpected(fmt::format("npz entry {}: {}", key, reason));
            }
            if (n == 0)
                break;
            data.append(buffer, static_cast<std::size_t>(n));
        }

        auto array = parse_npy(data);
        if (!array)
            return std::unexpected(fmt::format("{}: {}", key, array.error()));
        // Entries named "a" and "a.npy" share the key "a", so the second replaces the first.
        entries.insert_or_assign(key, std::move(*array));
    }
    return entries;
}

// The byte string stays alive in this function while the archive reads from it without a copy.
std::expected<DiarizationConstants, std::string> read_diarization_constants(std::filesystem::path const& model_folder)
{
    auto const path = model_folder / diarization_constants_file_name;
    auto const shown = common::files::path_text(path);
    auto bytes = read_whole_file(path);
    if (!bytes)
        return std::unexpected(fmt::format("read {}: {}", shown, common::system_error_text(bytes.error())));

    auto entries = parse_npz(*bytes);
    if (!entries)
        return std::unexpected(fmt::format("{}: {}", shown, entries.error()));
    auto constants = constants_from(std::move(*entries));
    if (!constants)
        return std::unexpected(fmt::format("{}: {}", shown, constants.error()));
    return constants;
}

// The order of the checks matters: the zero check must come before the division by num_speakers.
std::expected<void, std::string> validate_diarization_constants(DiarizationConstants const& c)
{
    // An export with hidden_size 0 and no embedding values passes this comparison and is refused
    // by the next check.
    if (c.silence_embeds.size() != c.hidden_size)
        return std::unexpected(
            fmt::format("silence_embeds has {} values for hidden_size {}", c.silence_embeds.size(), c.hidden_size));
    if (c.hidden_size == 0 || c.num_speakers == 0 || c.subsampling_factor == 0 || c.chunk_length == 0
        || c.speaker_cache_length == 0)
        return std::unexpected(std::string("a size constant is zero"));
    // Whole-number division gives the rows each speaker gets: 100 rows for 8 speakers give 12, so
    // 12 silence frames are accepted and 13 are refused.
    if (c.speaker_cache_length / c.num_speakers < c.speaker_cache_silence_frames_per_speaker)
        return std::unexpected(std::string("speaker cache smaller than its silence frames"));
    return {};
}

}
