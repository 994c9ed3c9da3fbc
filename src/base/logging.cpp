#include "base/logging.h"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace pointwell::logging {
namespace {

constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v";

// The level as the log shows it: upper case, right-aligned to five.
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "ERROR", "  OFF"};
    auto name = names[static_cast<int>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  f->add_flag<LevelFlag>('*').set_pattern(kPattern);
  return f;
}

// Formats on the caller's thread and hands the line to a writer thread, so a
// slow disk never holds up the server.
class AsyncFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit AsyncFileSink(std::FILE* file) : file_(file), writer_([this] { run(); }) {}
  ~AsyncFileSink() override { stop(); }

  void stop() {
    {
      std::lock_guard lock(queue_mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
    std::fclose(file_);
  }

  // Waits until every line handed over so far is in the file.
  void drain() {
    std::unique_lock lock(queue_mutex_);
    drained_.wait(lock, [this] { return stopping_ || (queue_.empty() && !writing_); });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    {
      std::lock_guard lock(queue_mutex_);
      if (stopping_) return;
      queue_.emplace_back(buf.data(), buf.size());
    }
    wake_.notify_one();
  }
  void flush_() override {}

 private:
  void run() {
    std::unique_lock lock(queue_mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      std::deque<std::string> batch;
      batch.swap(queue_);
      writing_ = true;
      lock.unlock();
      for (const auto& line : batch) std::fwrite(line.data(), 1, line.size(), file_);
      std::fflush(file_);
      lock.lock();
      writing_ = false;
      drained_.notify_all();
      if (stopping_ && queue_.empty()) return;
    }
  }

  std::FILE* file_;
  std::mutex queue_mutex_;
  std::condition_variable wake_, drained_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  bool writing_ = false;
  std::thread writer_;
};

struct Registry {
  std::mutex mutex;
  Filter filter;
  std::vector<spdlog::sink_ptr> sinks;
  std::shared_ptr<AsyncFileSink> file;
  std::map<std::string, Logger, std::less<>> loggers;
};

Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry;
    auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
    console->set_formatter(make_formatter());
    reg->sinks.push_back(console);
    return reg;
  }();
  return *r;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  std::string lower(s);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "off") return spdlog::level::off;
  if (lower == "error") return spdlog::level::err;
  if (lower == "warn" || lower == "warning") return spdlog::level::warn;
  if (lower == "info") return spdlog::level::info;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "trace") return spdlog::level::trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Re-applies the filter and sinks to every logger made so far. Holds the
// registry lock.
void apply_locked(Registry& r) {
  for (auto& [name, logger] : r.loggers) {
    logger->sinks() = r.sinks;
    logger->set_level(r.filter.level_for(name));
  }
}

}  // namespace

spdlog::level::level_enum Filter::level_for(std::string_view target) const {
  size_t best = 0;
  bool found = false;
  auto level = fallback;
  for (const auto& [prefix, lvl] : targets) {
    bool covers = target == prefix || (target.size() > prefix.size() && target.substr(0, prefix.size()) == prefix &&
                                       target.substr(prefix.size(), 2) == "::");
    if (covers && (!found || prefix.size() >= best)) {
      best = prefix.size();
      found = true;
      level = lvl;
    }
  }
  return level;
}

std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  bool any = false;
  while (true) {
    auto comma = text.find(',');
    auto item = trim(text.substr(0, comma));
    if (!item.empty()) {
      auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        auto lvl = parse_level(item);
        if (!lvl) return std::nullopt;
        f.fallback = *lvl;
      } else {
        auto target = trim(item.substr(0, eq));
        auto lvl = parse_level(trim(item.substr(eq + 1)));
        if (target.empty() || !lvl) return std::nullopt;
        f.targets.emplace_back(std::string(target), *lvl);
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return f;
}

Guard::~Guard() {
  auto& r = registry();
  std::shared_ptr<AsyncFileSink> file;
  {
    std::lock_guard lock(r.mutex);
    file = std::move(r.file);
    if (file) {
      std::erase(r.sinks, std::static_pointer_cast<spdlog::sinks::sink>(file));
      apply_locked(r);
    }
  }
  if (file) file->stop();
}

std::unique_ptr<Guard> init(const std::string& home) {
  auto& r = registry();
  const char* filter_text = std::getenv(kFilterVariable);
  Filter filter;
  if (filter_text) {
    if (auto parsed = parse_filter(filter_text)) filter = *parsed;
  }
  const char* no_color = std::getenv("NO_COLOR");
  bool colour = !(no_color && *no_color);
  auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colour ? spdlog::color_mode::always
                                                                              : spdlog::color_mode::never);
  console->set_formatter(make_formatter());

  std::vector<spdlog::sink_ptr> sinks;
  std::shared_ptr<AsyncFileSink> file_sink;
  std::string open_failure;
  if (!home.empty()) {
    std::string dir = home + "/Library/Logs";
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::string path = dir + "/Pointwell-server.log";
      if (std::FILE* f = std::fopen(path.c_str(), "ae")) {
        file_sink = std::make_shared<AsyncFileSink>(f);
        file_sink->set_formatter(make_formatter());
        // The file first: a line seen on the terminal is already on its way
        // to the file when the process is told to stop.
        sinks.push_back(file_sink);
      } else {
        open_failure = path;
      }
    }
  }
  sinks.push_back(console);
  {
    std::lock_guard lock(r.mutex);
    r.filter = filter;
    r.sinks = sinks;
    r.file = file_sink;
    apply_locked(r);
  }
  if (!open_failure.empty())
    get("pointwell_server")->warn("could not open the log file {}; logging to the terminal only", open_failure);
  return std::make_unique<Guard>();
}

Logger get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sinks.begin(), r.sinks.end());
  logger->set_level(r.filter.level_for(target));
  logger->flush_on(spdlog::level::trace);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

void flush() {
  auto& r = registry();
  std::shared_ptr<AsyncFileSink> file;
  std::vector<spdlog::sink_ptr> sinks;
  {
    std::lock_guard lock(r.mutex);
    sinks = r.sinks;
    file = r.file;
  }
  for (auto& s : sinks) s->flush();
  if (file) file->drain();
}

void redirect_for_testing(std::shared_ptr<spdlog::sinks::sink> sink, const Filter& filter) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (sink) {
    sink->set_formatter(make_formatter());
    r.sinks = {std::move(sink)};
  } else {
    auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::never);
    console->set_formatter(make_formatter());
    r.sinks = {console};
  }
  r.filter = filter;
  apply_locked(r);
}

}  // namespace pointwell::logging
