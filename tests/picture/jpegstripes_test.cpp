// Stripes coded on their own and joined give the pixels of one picture coded
// whole; taken apart again, each stripe decodes to its rows.

#include "picture/jpegstripes.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <turbojpeg.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "picture/sidebyside.h"

namespace ze {
namespace {

using Bytes = std::vector<std::uint8_t>;
using TjHandle = std::unique_ptr<void, int (*)(tjhandle)>;

// A picture with detail everywhere, so that every block has its own coefficients.
Bytes test_picture(std::uint32_t w, std::uint32_t h) {
  Bytes rgb(std::size_t(w) * h * 3);
  std::mt19937 random(w * 7919 + h);
  for (std::size_t i = 0; i < rgb.size(); ++i)
    rgb[i] = std::uint8_t((i / 3 % w) * 3 + (i / 3 / w) * 5 + (random() % 24));
  return rgb;
}

Bytes compress(const std::uint8_t* rgb, std::uint32_t w, std::uint32_t h, int quality) {
  TjHandle tj(tjInitCompress(), tjDestroy);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(tj.get(), rgb, int(w), 0, int(h), TJPF_RGB, &out, &size, TJSAMP_444, quality,
                        TJFLAG_ACCURATEDCT),
            0);
  Bytes jpeg(out, out + size);
  tjFree(out);
  return jpeg;
}

Bytes decompress(const Bytes& jpeg, std::uint32_t w, std::uint32_t h) {
  TjHandle tj(tjInitDecompress(), tjDestroy);
  Bytes rgb(std::size_t(w) * h * 3);
  EXPECT_EQ(tjDecompress2(tj.get(), jpeg.data(), jpeg.size(), rgb.data(), int(w), 0, int(h), TJPF_RGB,
                          TJFLAG_ACCURATEDCT),
            0)
      << tjGetErrorStr2(tj.get());
  return rgb;
}

std::vector<Bytes> stripes_of(const Bytes& rgb, std::uint32_t w, std::uint32_t h, std::uint32_t rows,
                              int quality) {
  std::vector<Bytes> out;
  for (std::uint32_t y = 0; y < h; y += rows)
    out.push_back(compress(rgb.data() + std::size_t(y) * w * 3, w, std::min(rows, h - y), quality));
  return out;
}

TEST(JpegStripes, StripeRowsAreWholeBlockRowsOnlyWhereStripesPay) {
  struct Case {
    std::uint32_t w, h;
    unsigned cores;
    std::uint32_t rows;
  } cases[] = {
      {1920, 1080, 4, 272},
      {1920, 1080, 8, 136},
      {1366, 767, 4, 192},
      {1920, 1080, 1, 0},
      {1920, 255, 4, 0},
      {1920, 256, 4, 128},
      {300, 2000, 3, 672},
      // A restart interval counts at most 65535 blocks.
      {65000, 4096, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " on " << c.cores);
    const std::uint32_t rows = jpeg_stripe_rows(c.w, c.h, c.cores);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(rows % 8, 0u);
  }
}

TEST(JpegStripes, JoinedStripesDecodeToThePixelsOfTheWholePictureAndSplitBack) {
  struct Case {
    std::uint32_t w, h, rows;
  } cases[] = {{1920, 1080, 272}, {1366, 767, 192}, {301, 530, 136}, {64, 2000, 1000}, {1000, 24, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const Bytes rgb = test_picture(c.w, c.h);
    auto joined = join_jpeg_stripes(stripes_of(rgb, c.w, c.h, c.rows, 68), c.w, c.h, c.rows);
    ASSERT_TRUE(joined) << joined.error();
    const Bytes whole = decompress(*joined, c.w, c.h);
    EXPECT_EQ(whole, decompress(compress(rgb.data(), c.w, c.h, 68), c.w, c.h));

    auto split = split_jpeg_stripes(*joined);
    ASSERT_TRUE(split);
    ASSERT_EQ(split->size(), (c.h + c.rows - 1) / c.rows);
    for (const JpegStripe& s : *split) {
      EXPECT_EQ(s.first_row % c.rows, 0u);
      const Bytes rows = decompress(s.jpeg, c.w, s.rows);
      const auto from = whole.begin() + std::ptrdiff_t(std::size_t(s.first_row) * c.w * 3);
      EXPECT_TRUE(std::equal(rows.begin(), rows.end(), from)) << "stripe at " << s.first_row;
    }
  }
}

TEST(JpegStripes, StripesThatDoNotFitAreRefused) {
  const std::uint32_t w = 320, h = 400, rows = 136;
  const Bytes rgb = test_picture(w, h);
  const auto good = stripes_of(rgb, w, h, rows, 68);
  auto other_quality = good;
  other_quality[1] = stripes_of(rgb, w, h, rows, 40)[1];
  auto not_jpeg = good;
  not_jpeg[2] = Bytes(100, 0xAB);
  auto cut = good;
  cut[0].resize(cut[0].size() - 2);  // no end of image
  struct Case {
    const char* name;
    const std::vector<Bytes>& stripes;
    std::uint32_t w, h, rows;
  } cases[] = {
      {"other tables", other_quality, w, h, rows},
      {"not a JPEG", not_jpeg, w, h, rows},
      {"cut off", cut, w, h, rows},
      {"rows not whole blocks", good, w, h, 130},
      {"other width", good, w + 8, h, rows},
      {"stripes too few", good, w, h + 200, rows},
      {"stripes too many", good, w, 272, rows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(join_jpeg_stripes(c.stripes, c.w, c.h, c.rows));
  }
  EXPECT_TRUE(join_jpeg_stripes(good, w, h, rows));
}

TEST(JpegStripes, OnlyPicturesOfWholeBlockRowIntervalsAreSplit) {
  const std::uint32_t w = 320, h = 400, rows = 136;
  const Bytes rgb = test_picture(w, h);
  const Bytes joined = *join_jpeg_stripes(stripes_of(rgb, w, h, rows, 68), w, h, rows);
  auto restart_at = [&](std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i + 1 < joined.size(); ++i)
      if (joined[i] == 0xFF && joined[i + 1] >= 0xD0 && joined[i + 1] <= 0xD7 && seen++ == n) return i;
    return std::size_t{0};
  };
  Bytes renumbered = joined;
  renumbered[restart_at(1) + 1] = 0xD5;
  Bytes truncated(joined.begin(), joined.begin() + std::ptrdiff_t(joined.size() / 2));
  Bytes subsampled = compress(rgb.data(), w, h, 68);
  Bytes garbage(5000, 0xFF);
  garbage[0] = 0xFF;
  garbage[1] = 0xD8;
  struct Case {
    const char* name;
    const Bytes& jpeg;
  } cases[] = {{"plain picture", subsampled},
               {"renumbered restart", renumbered},
               {"truncated", truncated},
               {"fill bytes only", garbage}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(split_jpeg_stripes(c.jpeg));
  }
  EXPECT_TRUE(split_jpeg_stripes(joined));
}

TEST(SideBySide, RunsEveryJobOnce) {
  for (std::size_t count : {0, 1, 4, 9}) {
    std::vector<std::atomic<int>> runs(count);
    run_side_by_side(count, [&](std::size_t i) { runs[i].fetch_add(1); });
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << count << " " << i;
  }
}

// A picture must not cost a thread start: the same few helpers serve every
// call, from several callers at once, and a job may split its own work.
TEST(SideBySide, TheSameHelpersServeEveryCallerAndNestedCalls) {
  static std::atomic<int> threads_seen{0};
  auto note_thread = [] {
    thread_local bool counted = false;
    if (!counted) {
      counted = true;
      threads_seen.fetch_add(1);
    }
  };
  std::atomic<int> leaves{0};
  auto picture = [&] {
    for (int round = 0; round < 40; ++round)
      run_side_by_side(4, [&](std::size_t) {
        note_thread();
        run_side_by_side(3, [&](std::size_t) {
          note_thread();
          leaves.fetch_add(1);
        });
      });
  };
  std::vector<std::thread> callers;
  for (int c = 0; c < 3; ++c) callers.emplace_back(picture);
  for (auto& t : callers) t.join();
  EXPECT_EQ(leaves.load(), 3 * 40 * 4 * 3);
  EXPECT_LE(threads_seen.load(), 3 + int(picture_cores()) - 1);
}

// The helpers outlive whichever thread called first (a meeting's camera
// thread, say): they carry a name of their own, not the caller's.
TEST(SideBySide, HelpersDoNotTakeTheFirstCallersName) {
  std::mutex mutex;
  std::vector<std::string> names;
  std::thread first([&] {
    pthread_setname_np(pthread_self(), "kamera");
    const auto caller = std::this_thread::get_id();
    run_side_by_side(64, [&](std::size_t) {
      // Long enough for the helpers to take some of the jobs.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (std::this_thread::get_id() == caller) return;
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lock(mutex);
      names.emplace_back(name);
    });
  });
  first.join();
  if (picture_cores() < 2) GTEST_SKIP() << "no helpers on one core";
  EXPECT_FALSE(names.empty());
  for (const std::string& name : names) EXPECT_EQ(name, "bildhelfer");
}

}  // namespace
}  // namespace ze
