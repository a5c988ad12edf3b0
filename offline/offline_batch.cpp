/*
 * Analyses many recordings in parallel and sums them up in one CSV table. Folders among the inputs
 * are first expanded into their files; the workers then draw file indices from a shared atomic
 * counter and store each result at the file's own index. Once all workers have joined, the main
 * thread builds the rows in input order, so the table does not depend on which file finished
 * first. A stop request lets files in progress finish and marks the rest as interrupted.
 */
#include "offline/offline_batch.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include "diag/log.h"
#include "diag/new_file.h"
#include "diag/partial_files.h"
#include "diag/platform.h"
#include "diag/stamps.h"
#include "diag/stop_request.h"
#include "diag/thread_start.h"

const char kOfflineCsvHeader[] =
    "file,rate_hz,seconds,loudest_s,level_dbfs,peak_column,peak_row,peak_x,peak_y,result\n";

namespace {

// A CSV field in quotes, its quotes doubled.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// fetch_add gives each index to one worker, so the elements of outcomes and codes need no lock as
// long as neither vector is resized. The loop tests for a stop before it takes an index; the other
// way round, an index could be taken, never analysed and still counted as done.
void AnalyseShare(const std::vector<std::string>& files, const OfflineSettings& settings,
                  std::vector<OfflineOutcome>& outcomes, std::vector<int>& codes,
                  std::atomic<std::size_t>& next) {
  // A file taken is a file finished: an error in one never stops the
  // worker, since OpenCV's exceptions are caught here. After a stop request
  // none is taken, so that the files below `next` are exactly those done.
  for (std::size_t i; StopRequestName() == nullptr && (i = next.fetch_add(1)) < files.size();) {
    try {
      codes[i] = AnalyseOfflineFile(files[i], settings, outcomes[i]);
    } catch (const cv::Exception& e) {
      outcomes[i].error = "offline: " + files[i] + ": OpenCV error in " + e.func + ": " + e.err;
      LogPrint("%s", outcomes[i].error.c_str());
      codes[i] = 1;
    } catch (const std::exception& e) {
      outcomes[i].error = "offline: " + files[i] + ": " + e.what();
      LogPrint("%s", outcomes[i].error.c_str());
      codes[i] = 1;
    }
  }
}

}  // namespace

bool IsOfflineFolder(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_directory(std::filesystem::u8path(path), error);
}

// Keeps the order of the inputs and any duplicates. Subfolders are not entered, and an empty
// folder adds nothing.
std::vector<std::string> ExpandOfflineInputs(const std::vector<std::string>& inputs) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  for (const std::string& input : inputs) {
    std::error_code error;
    if (!fs::is_directory(fs::u8path(input), error)) {
      files.push_back(input);
      continue;
    }
    std::vector<std::string> inside;
    fs::directory_iterator it(fs::u8path(input), error);
    if (error) {
      // A folder that cannot be listed stays in the list under its own path, so it still gets a
      // row instead of vanishing.
      files.push_back(input);
      continue;
    }
    for (; it != fs::directory_iterator(); it.increment(error)) {
      if (error) break;
      std::error_code kind;
      // A save's files before they are complete are no recordings.
      if (it->is_regular_file(kind) && !IsPartialFile(it->path().u8string())) {
        inside.push_back(it->path().u8string());
      }
    }
    // Directory iteration has no specified order; sorting makes the rows come out the same on each
    // run.
    std::sort(inside.begin(), inside.end());
    files.insert(files.end(), inside.begin(), inside.end());
  }
  return files;
}

std::string OfflineCsvRow(const std::string& file, const OfflineOutcome& o) {
  // Left out: nothing is known of it, as of a file that could not be read.
  if (o.interrupted) return Quoted(file) + ",,,,,,,,," + Quoted("not analysed: interrupted") + "\n";
  char numbers[256] = "";
  // A rate of 0 marks a file that could not be read; its three columns stay empty, which also
  // avoids dividing by zero.
  if (o.rate > 0) {
    const double rate = static_cast<double>(o.rate);
    std::snprintf(numbers, sizeof numbers, "%d,%.3f,%.3f,", o.rate,
                  static_cast<double>(o.frames) / rate, static_cast<double>(o.loudestFrame) / rate);
  } else {
    std::snprintf(numbers, sizeof numbers, ",,,");
  }
  std::string row = Quoted(file) + "," + numbers;
  // Five commas stand for the level and the four peak columns. With one after the file name and
  // three in numbers, each row has the nine that the header's ten columns need.
  char values[128] = ",,,,,";
  // A failed file keeps its values only if its picture was already written, as when an exception
  // comes after that step.
  if (o.error.empty() || !o.picture.empty()) {
    if (o.silence || o.belowThreshold) {
      std::snprintf(values, sizeof values, "%.1f,,,,,", o.level);
    } else {
      std::snprintf(values, sizeof values, "%.1f,%d,%d,%d,%d,", o.level, o.peakCell.x, o.peakCell.y,
                    o.peakPixel.x, o.peakPixel.y);
    }
  }
  row += values;
  row += o.error.empty() ? Quoted(o.picture) : Quoted("error: " + o.error);
  return row + "\n";
}

int RunOfflineBatch(const std::vector<std::string>& files, const OfflineSettings& settings) {
  if (files.empty()) {
    LogPrint("offline batch: no files to analyse");
    return 1;
  }
  std::vector<OfflineOutcome> outcomes(files.size());
  std::vector<int> codes(files.size(), 1);
  std::atomic<std::size_t> next{0};
  // hardware_concurrency may return 0 when the count is unknown; at least one worker is needed.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t workers = std::min<std::size_t>(cores, files.size());
  std::vector<std::thread> threads;
  // Counting starts at 1 because the main thread is a worker too: 8 cores and 3 files give two new
  // threads.
  for (std::size_t w = 1; w < workers; ++w) {
    try {
      threads.push_back(StartThread(AnalyseShare, std::cref(files), std::cref(settings),
                                    std::ref(outcomes), std::ref(codes), std::ref(next)));
    } catch (const std::system_error&) {
      break;  // fewer workers; the main thread's share grows
    }
  }
  AnalyseShare(files, settings, outcomes, codes, next);
  // The results are read without a lock below, so every worker has to end first.
  for (std::thread& t : threads) t.join();

  // Each worker that runs out of files still raises the counter once: 3 files and 2 workers leave
  // it at 5, which is cut back to 3.
  const std::size_t done = std::min(next.load(), files.size());
  std::string table = kOfflineCsvHeader;
  std::size_t failed = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i >= done) outcomes[i].interrupted = true;
    table += OfflineCsvRow(files[i], outcomes[i]);
    if (i < done && codes[i] != 0) ++failed;
  }
  // "10 files, 4 analysed, 1 failed", and how many a stop request left out.
  char counts[160];
  std::snprintf(counts, sizeof counts, "%zu files, %zu analysed, %zu failed", files.size(), done - failed,
                failed);
  std::string summary = counts;
  if (done < files.size()) {
    std::snprintf(counts, sizeof counts, ", %zu not analysed (interrupted)", files.size() - done);
    summary += counts;
  }
  char stamp[64];
  FormatFileStamp(ReadLocalTime(), stamp);
  std::string csv;
  std::string reason;
  const bool written = WriteFreeFile(OfflineOutputFolder(settings) + kPathSeparator + "offline_" + stamp, ".csv",
                                     table.data(), table.size(), csv, reason);
  if (!written) {
    LogPrint("offline batch: %s, table not written: %s (%s)", summary.c_str(), csv.c_str(), reason.c_str());
    return 1;
  }
  LogPrint("offline batch: %s, table %s", summary.c_str(), csv.c_str());
  // An interrupted batch returns 1 even when none of its analysed files failed.
  return failed == 0 && done == files.size() ? 0 : 1;
}
