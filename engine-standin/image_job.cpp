// Picture jobs: enhancement jobs resample the input tile by tile through their stages; edit jobs
// step through their steps and write the picture at the edit size.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "job_output.hpp"

namespace standin {
namespace {

// Compared with the planned size before any output buffer is allocated: at three or four bytes a
// pixel, 400 million pixels already take 1.2 to 1.6 GB.
constexpr double kMaxOutputPixels = 400e6;

struct Stage {
    std::string kind;
    std::string model_id;
    int scale = 1;
    bool tiled = true;  // a stage fused with the upscale does no pass of its own
};

// Turns the request's stage list into passes in the same order, skipping entries that aren't
// objects. Stages of a kind other than "upscale" keep scale 1 and so leave the size alone. If
// nothing usable remains, a single tiled upscale with the request's own model_id is used, so the
// result is never empty.
std::vector<Stage> plan_stages(const nlohmann::json& data, int output_scale) {
    std::vector<Stage> stages;
    auto list = data.find("stages");
    if (list != data.end() && list->is_array()) {
        for (const auto& s : *list) {
            if (!s.is_object()) continue;
            Stage stage;
            stage.kind = text(s, "kind", "upscale");
            stage.model_id = text(s, "model_id");
            stage.scale = stage.kind == "upscale" ? output_scale : 1;
            stage.tiled = text(s, "execution") != "fused-with-upscale";
            stages.push_back(stage);
        }
    }
    if (stages.empty()) stages.push_back({"upscale", text(data, "model_id"), output_scale, true});
    return stages;
}

// Rounds up so that a partial tile at the edge counts: 1000 pixels with tile 256 give 1255 / 256 =
// 4. This has to agree with the tile loops in run_image_job, or the progress would not end at its
// total. The tile must not be zero.
std::uint64_t tiles_across(int length, int tile) {
    return static_cast<std::uint64_t>((length + tile - 1) / tile);
}

// An explicit output_format wins, then the path's extension without its dot: "a.jpeg" gives
// "jpeg". A path with no extension, or with nothing after the dot, falls back to "png".
std::string output_format(const nlohmann::json& data, const std::string& output_path) {
    std::string format = text(data, "output_format");
    if (!format.empty()) return format;
    std::string ext = std::filesystem::path(output_path).extension().string();
    return ext.size() > 1 ? ext.substr(1) : "png";
}

// A picture job's stream of tile and preview messages.
class TileReporter {
public:
    TileReporter(WorkEnv& env, const nlohmann::json& data, std::uint64_t total_tiles, int tile_size)
        : env_(env),
          preview_(boolean(data, "preview_enabled", true)),
          preview_size_(static_cast<int>(integer(data, "preview_max_dimension", 320))),
          preview_interval_(1.0 / std::max(0.1, number(data, "preview_max_fps", 2.0))),
          total_(total_tiles),
          tile_size_(tile_size),
          extra_lines_(env.settings.progress_lines) {}

    // Builds the fields that tile and preview messages have in common. The rectangle is in the
    // coordinates of the picture being drawn, not of the input, and the count is completed_ as it
    // stands at the moment of the call.
    nlohmann::json tile(int stage_index, int x, int y, int w, int h, const GdkPixbuf* image) const {
        return {{"frame_index", -1},
                {"stage_index", stage_index},
                {"output_x", x},
                {"output_y", y},
                {"output_width", w},
                {"output_height", h},
                {"image_width", gdk_pixbuf_get_width(image)},
                {"image_height", gdk_pixbuf_get_height(image)},
                {"active_tile_size", tile_size_},
                {"completed_tiles", completed_},
                {"total_tiles", total_}};
    }

    void started(int stage_index, int x, int y, int w, int h, const GdkPixbuf* image) {
        auto message = tile(stage_index, x, y, w, h, image);
        message["phase"] = "started";
        env_.send("tile_update", std::move(message));
    }

    void completed(int stage_index, int x, int y, int w, int h, const GdkPixbuf* image,
                   std::uint64_t stage_done, std::uint64_t stage_total) {
        // Counted before the message is built, since tile() reports completed_: the first tile's
        // started message says 0 and its completed message says 1.
        ++completed_;
        auto message = tile(stage_index, x, y, w, h, image);
        message["phase"] = "completed";
        if (preview_) {
            auto piece = imaging::crop(image, x, y, w, h);
            message["jpeg_base64"] = imaging::jpeg_base64(piece.get(), preview_size_);
        }
        env_.send("tile_update", std::move(message));
        env_.send("stage_progress",
                  {{"stage_index", stage_index}, {"completed", stage_done}, {"total", stage_total}});
        double elapsed = clock_.seconds();
        // Spreads the extra progress lines evenly over the tiles, and the last tile takes the
        // remainder. With 4 tiles and 10 extra lines, the first three ask for 3 repeats and the
        // last for 5, which makes 14 = 4 + 10. The max() guards the division.
        std::uint64_t repeats =
            1 + extra_lines_ / std::max<std::uint64_t>(1, total_) +
            (completed_ == total_ ? extra_lines_ % std::max<std::uint64_t>(1, total_) : 0);
        send_progress(env_, completed_, total_, "tiles", elapsed, tile_size_, repeats);
        env_.progressed();
        // The first and the last tile get a preview however little time has passed; in between,
        // the interval limits them. The frame shows the whole picture so far, with tiles not yet
        // drawn as blank() left them.
        if (preview_ &&
            (completed_ == total_ || elapsed - last_preview_ >= preview_interval_ || completed_ == 1)) {
            last_preview_ = elapsed;
            auto message =
                tile(stage_index, 0, 0, gdk_pixbuf_get_width(image), gdk_pixbuf_get_height(image), image);
            message["preview_kind"] = "tile";
            message["sequence"] = ++sequence_;
            message["jpeg_base64"] = imaging::jpeg_base64(image, preview_size_);
            env_.send("live_preview_frame", std::move(message));
        }
    }

    double elapsed() const { return clock_.seconds(); }

private:
    WorkEnv& env_;
    bool preview_;
    int preview_size_;
    double preview_interval_;
    std::uint64_t total_;
    int tile_size_;
    std::uint64_t extra_lines_;
    std::uint64_t completed_ = 0;
    std::uint64_t sequence_ = 0;
    double last_preview_ = -1e9;
    Stopwatch clock_;
};

// Both sides scaled so the longer is at most `edge`, each rounded down to a multiple of 32 and
// at least 32, as the editing models produce them.
std::pair<int, int> edit_size(int width, int height, int edge) {
    // The factor never exceeds 1, so a small picture isn't enlarged to reach the edge. For
    // 2048x1500 and edge 1024 it is 0.5, giving 1024x750 and, after rounding down, 1024x736. A
    // 100x20 picture becomes 96x32, because of the minimum side.
    const double factor = std::min(1.0, static_cast<double>(edge) / std::max({1, width, height}));
    auto side = [&](int length) { return std::max(32, static_cast<int>(std::floor(length * factor)) / 32 * 32); };
    return {side(width), side(height)};
}

// A visible, prompt-independent change: more red, less blue.
void warm(GdkPixbuf* picture) {
    const int channels = gdk_pixbuf_get_n_channels(picture);
    const int stride = gdk_pixbuf_get_rowstride(picture);
    guchar* pixels = gdk_pixbuf_get_pixels(picture);
    for (int y = 0; y < gdk_pixbuf_get_height(picture); ++y) {
        guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < gdk_pixbuf_get_width(picture); ++x) {
            // Stepping by the channel count handles pictures with and without alpha, and an alpha
            // byte stays untouched. The sums are made as int and clamped before narrowing, so red
            // 230 becomes 255 instead of wrapping round to 14.
            guchar* p = row + x * channels;
            p[0] = static_cast<guchar>(std::min(255, p[0] + 40));
            p[2] = static_cast<guchar>(std::max(0, p[2] - 40));
        }
    }
}

}  // namespace

// Checks the request, plans the passes and then feeds each tiled stage's result into the next one.
// The output is written only after the last stage, so a job that fails or is stopped earlier
// returns before reaching write_output.
void run_image_job(const nlohmann::json& data, WorkEnv& env) {
    Stopwatch clock;
    env.job_started();
    std::string input_path = text(data, "image_path");
    std::string output_path = text(data, "output_path");
    // Clamped as a 64-bit value before the cast, so a huge number in the request becomes 8 instead
    // of being cut down to some arbitrary int.
    int scale = static_cast<int>(std::clamp<std::int64_t>(integer(data, "output_scale", 1), 1, 8));
    int tile = static_cast<int>(std::clamp<std::int64_t>(integer(data, "tile_size", 256), 32, 2048));
    if (output_path.empty()) {
        env.send("job_failed", {{"error_message", "The job request names no output path."}});
        return;
    }
    auto loaded = imaging::load(input_path);
    if (!loaded.pixbuf) {
        env.send("job_failed", {{"error_message", "The input picture could not be opened: " + loaded.error}});
        return;
    }
    std::vector<Stage> stages = plan_stages(data, scale);

    // Count the tiles of every pass up front, so progress runs once from 0 to 100 %.
    double width = gdk_pixbuf_get_width(loaded.pixbuf.get());
    double height = gdk_pixbuf_get_height(loaded.pixbuf.get());
    std::uint64_t total_tiles = 0;
    // Follows the size from stage to stage, since a pass after an upscale has more tiles. With
    // tile 256, a 1000x600 input needs 4 * 3 = 12 tiles; after scaling by 2, a further tiled stage
    // at 2000x1200 needs 8 * 5 = 40, so the total is 52.
    for (const auto& stage : stages) {
        if (stage.tiled)
            total_tiles +=
                tiles_across(static_cast<int>(width), tile) * tiles_across(static_cast<int>(height), tile);
        width *= stage.scale;
        height *= stage.scale;
    }
    // Width and height now hold the final size. They are doubles, so their product can't overflow
    // as an int product could.
    if (width * height > kMaxOutputPixels) {
        env.send("job_failed",
                 {{"error_message",
                   "The output would be larger than the stand-in engine's limit of 400 megapixels."}});
        return;
    }

    TileReporter reporter(env, data, total_tiles, tile);
    imaging::Pixbuf current = std::move(loaded.pixbuf);
    for (std::size_t index = 0; index < stages.size(); ++index) {
        const Stage& stage = stages[index];
        int stage_index = static_cast<int>(index);
        env.send("stage_started", {{"stage_kind", stage.kind},
                                   {"stage_index", stage_index},
                                   {"stage_count", stages.size()},
                                   {"model_id", stage.model_id}});
        // A stage that isn't tiled only reports its start and end and hands the picture on
        // unchanged; it added nothing to the tile total either.
        if (stage.tiled) {
            int in_w = gdk_pixbuf_get_width(current.get());
            int in_h = gdk_pixbuf_get_height(current.get());
            // The new picture takes over the alpha setting, so transparency survives the pass.
            imaging::Pixbuf next = imaging::blank(in_w * stage.scale, in_h * stage.scale,
                                                  gdk_pixbuf_get_has_alpha(current.get()));
            std::uint64_t stage_total = tiles_across(in_w, tile) * tiles_across(in_h, tile);
            std::uint64_t stage_done = 0;
            for (int sy = 0; sy < in_h; sy += tile) {
                for (int sx = 0; sx < in_w; sx += tile) {
                    int x = sx * stage.scale;
                    int y = sy * stage.scale;
                    // Tiles are stepped in input pixels and scaled to output pixels afterwards,
                    // which keeps their edges on whole pixels. With in_w 1000, tile 256 and scale
                    // 2, the last column starts at sx 768, so x is 1536 and w is 232 * 2 = 464,
                    // ending exactly at 2000.
                    int w = std::min(tile, in_w - sx) * stage.scale;
                    int h = std::min(tile, in_h - sy) * stage.scale;
                    reporter.started(stage_index, x, y, w, h, next.get());
                    imaging::resample_region(current.get(), next.get(), x, y, w, h, stage.scale);
                    // The pause comes between drawing and reporting, so a tile during which the
                    // job ends is never reported as completed.
                    if (job_ends(env.control.pause(env.settings.tile_delay_ms), env)) return;
                    reporter.completed(stage_index, x, y, w, h, next.get(), ++stage_done, stage_total);
                }
            }
            // The finished pass becomes the input of the next stage; tiles always read from the
            // previous picture, never from the one being drawn.
            current = std::move(next);
        }
        env.send("stage_completed", {{"stage_kind", stage.kind}, {"stage_index", stage_index}});
    }

    // One more check before anything is written, for a stop that arrived after the last tile's
    // pause. Where no stage is tiled, it is the only check.
    if (job_ends(env.control.check(), env)) return;
    std::string error =
        write_output(current.get(), output_path, text(data, "output_temporary_directory"),
                     output_format(data, output_path), static_cast<int>(integer(data, "jpeg_quality", 98)),
                     env.control.job_id());
    if (!error.empty()) {
        env.send("job_failed", {{"error_message", "The output could not be written: " + error}});
        return;
    }
    env.send("job_completed", {{"output_path", output_path},
                               {"elapsed_seconds", clock.seconds()},
                               {"inference_seconds", reporter.elapsed()},
                               {"width", gdk_pixbuf_get_width(current.get())},
                               {"height", gdk_pixbuf_get_height(current.get())}});
}

// Validates in a fixed order, output path, runtime, then picture, and the first failure ends the
// job with its own message. The edited picture is complete in memory before the first step; the
// steps only pass time and report progress.
void run_edit_job(const nlohmann::json& data, WorkEnv& env) {
    Stopwatch clock;
    env.job_started();
    std::string output_path = text(data, "output_path");
    int steps = static_cast<int>(std::clamp<std::int64_t>(integer(data, "steps", 20), 1, 60));
    int size = static_cast<int>(std::clamp<std::int64_t>(integer(data, "max_dimension", 1024), 64, 4096));
    if (output_path.empty()) {
        env.send("job_failed", {{"error_message", "The edit request names no output path."}});
        return;
    }
    // A real engine executes the runtime; a request naming none that exists cannot run.
    std::error_code ec;
    const std::string runtime = text(data, "runtime_path");
    // The overload with an error code returns false for a missing or unreadable path instead of
    // throwing, so such a request gets this message and not the general one from run_task.
    if (!std::filesystem::is_regular_file(runtime, ec)) {
        env.send("job_failed", {{"error_message", "The editing runtime was not found: " + runtime}});
        return;
    }
    auto loaded = imaging::load(text(data, "image_path"));
    if (!loaded.pixbuf) {
        env.send("job_failed",
                 {{"error_message", "The picture to edit could not be opened: " + loaded.error}});
        return;
    }
    std::string model_id = text(data, "model_id");
    env.send("stage_started",
             {{"stage_kind", "edit"}, {"stage_index", 0}, {"stage_count", 1}, {"model_id", model_id}});
    // The stand-in runs no diffusion model: an edit is the picture at the edit size, warmed.
    const GdkPixbuf* source = loaded.pixbuf.get();
    const auto [w, h] = edit_size(gdk_pixbuf_get_width(source), gdk_pixbuf_get_height(source), size);
    // Scales to exactly w by h. As the two sides are rounded separately, the proportions can shift
    // a little.
    imaging::Pixbuf edited(gdk_pixbuf_scale_simple(source, w, h, GDK_INTERP_BILINEAR));
    warm(edited.get());
    Stopwatch inference;
    for (int step = 1; step <= steps; ++step) {
        // Waits before reporting, so a step counts only once its delay has passed without the job
        // ending.
        if (job_ends(env.control.pause(env.settings.step_delay_ms), env)) return;
        send_progress(env, static_cast<std::uint64_t>(step), static_cast<std::uint64_t>(steps), "steps",
                      inference.seconds(), 0);
        env.progressed();
    }
    env.send("stage_completed", {{"stage_kind", "edit"}, {"stage_index", 0}});
    if (job_ends(env.control.check(), env)) return;
    // The format is fixed to PNG here, whatever extension output_path has, unlike in
    // run_image_job.
    std::string error = write_output(edited.get(), output_path, text(data, "output_temporary_directory"),
                                     "png", 98, env.control.job_id());
    if (!error.empty()) {
        env.send("job_failed", {{"error_message", "The edited picture could not be written: " + error}});
        return;
    }
    env.send("job_completed", {{"output_path", output_path},
                               {"elapsed_seconds", clock.seconds()},
                               {"inference_seconds", inference.seconds()},
                               {"width", w},
                               {"height", h}});
}

}  // namespace standin
