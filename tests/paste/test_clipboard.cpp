// Paste delivery's save / write / keystroke / restore logic over an
// in-memory clipboard (the X11 back end is exercised in test_desktop_paste).
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "paste/clipboard.h"

using namespace parloo;
using namespace std::chrono_literals;

namespace {

// A clipboard with an owner serial, like a selection that changes hands.
class MemoryClipboard : public ClipboardBackend {
 public:
  bool available() override { return usable; }

  // Only formats is filled in; saved.text stays unset, so a later restore() takes the formats path
  // here. The count lets tests prove that a paste did or did not save.
  SavedClipboard save() override {
    std::lock_guard lock(mutex);
    ++saves;
    SavedClipboard saved;
    saved.formats = formats;
    return saved;
  }

  // A refused write returns before formats or serial change, so the mark of an earlier write still
  // holds. On success the new serial is the mark to pass to holds() later.
  Result<uint64_t> write_text(const std::string& text) override {
    std::lock_guard lock(mutex);
    if (!writable) return make_error("the clipboard refused the text");
    formats = {{"UTF8_STRING", "UTF8_STRING", 8, text}};
    return ++serial;
  }

  // The mark holds only until the next change of any kind. If a write returned 2 and the user then
  // copies, serial is 3 and holds(2) is false.
  bool holds(uint64_t mark) override {
    std::lock_guard lock(mutex);
    return mark == serial;
  }

  // Saved text wins over saved formats when both are set. The serial moves on here too, so marks
  // handed out before the restore no longer hold.
  Status restore(const SavedClipboard& saved) override {
    std::lock_guard lock(mutex);
    ++restores;
    formats = saved.formats;
    if (saved.text) formats = {{"UTF8_STRING", "UTF8_STRING", 8, *saved.text}};
    ++serial;
    return {};
  }

  // Records what an application would read at this very moment, which shows a keystroke sent
  // before the write or after the restore. An empty clipboard is recorded as an empty string.
  void post_paste_keystroke() override {
    std::lock_guard lock(mutex);
    keystrokes.push_back(formats.empty() ? std::string() : formats[0].data);
  }

  // The user copies something.
  void user_copies(std::vector<ClipboardFormat> content) {
    std::lock_guard lock(mutex);
    formats = std::move(content);
    ++serial;
  }

  // Returns a copy taken under the lock, so a test compares a stable snapshot even if a restore
  // runs meanwhile.
  std::vector<ClipboardFormat> content() {
    std::lock_guard lock(mutex);
    return formats;
  }

  // Each method that touches formats or serial takes this lock. It is not recursive, so none of
  // them may call another while holding it.
  std::mutex mutex;
  std::vector<ClipboardFormat> formats;
  uint64_t serial = 0;
  bool usable = true;
  bool writable = true;
  int saves = 0;
  int restores = 0;
  std::vector<std::string> keystrokes;  // clipboard text seen by each shortcut
};

// Must build the same fields as write_text() and restore() do, because the tests compare whole
// ClipboardFormat values.
ClipboardFormat text_format(const std::string& text) { return {"UTF8_STRING", "UTF8_STRING", 8, text}; }

// GoogleTest builds a new fixture for each test, so serial and the counters start from zero and
// the clipboard starts empty.
class Paste : public ::testing::Test {
 protected:
  // Waits out a restore that a test left pending, so it ends within the test that caused it. Tests
  // that create their own delivery wait for that one themselves.
  void TearDown() override { EXPECT_TRUE(delivery->wait_for_restores(5s)); }
  std::shared_ptr<MemoryClipboard> clipboard = std::make_shared<MemoryClipboard>();
  std::shared_ptr<PasteDelivery> delivery = PasteDelivery::create(clipboard);
};

}  // namespace

TEST_F(Paste, TextComesBackAfterTheRestoreDelay) {
  clipboard->user_copies({text_format("X")});
  ASSERT_TRUE(delivery->paste("hello world").ok());
  EXPECT_EQ(clipboard->keystrokes, std::vector<std::string>{"hello world"});
  // Checked right after paste() returns: the pasted text has to stay readable until the restore
  // delay is over.
  EXPECT_EQ(clipboard->content()[0].data, "hello world");
  ASSERT_TRUE(delivery->wait_for_restores(5s));
  EXPECT_EQ(clipboard->content(), std::vector<ClipboardFormat>{text_format("X")});
  EXPECT_FALSE(delivery->restore_pending());
}

TEST_F(Paste, TextIsWrittenExactlyAsReceived) {
  // No wait between rounds, so later pastes may arrive while a restore is pending. The empty text
  // still counts as a paste and gets its own keystroke.
  for (std::string text : {"no trailing space", " padded \n", "naïve 日本語", ""}) {
    ASSERT_TRUE(delivery->paste(text).ok());
    EXPECT_EQ(clipboard->keystrokes.back(), text);
  }
}

TEST_F(Paste, AnEmptyClipboardIsEmptyAgainAfterwards) {
  // Nothing was copied before, so the saved formats are an empty vector and restoring them must
  // clear the pasted text.
  ASSERT_TRUE(delivery->paste("text").ok());
  ASSERT_TRUE(delivery->wait_for_restores(5s));
  EXPECT_TRUE(clipboard->content().empty());
}

TEST_F(Paste, EveryFormatOfTheUsersClipboardSurvives) {
  // The explicit length of 10 keeps the NUL and the byte after it; without it the string would end
  // at the NUL and the test would miss truncated binary data.
  std::vector<ClipboardFormat> image = {{"image/png", "image/png", 8, std::string("\x89PNG\r\n\x1a\n\0\1", 10)},
                                        {"text/uri-list", "text/uri-list", 8, "file:///tmp/a.png\r\n"}};
  clipboard->user_copies(image);
  ASSERT_TRUE(delivery->paste("caption").ok());
  ASSERT_TRUE(delivery->wait_for_restores(5s));
  EXPECT_EQ(clipboard->content(), image);
}

TEST_F(Paste, QuickPastesRestoreOnceWithTheFirstSavedContent) {
  clipboard->user_copies({text_format("X")});
  ASSERT_TRUE(delivery->paste("one").ok());
  // The pauses have to stay shorter than the restore delay. If a restore ran in between, the next
  // paste would save again and the count of one below would fail.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(delivery->paste("two").ok());
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(delivery->paste("three").ok());
  EXPECT_EQ(clipboard->keystrokes, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(clipboard->saves, 1);  // the later pastes keep what the first saved
  EXPECT_EQ(delivery->generation(), 3u);
  ASSERT_TRUE(delivery->wait_for_restores(5s));
  EXPECT_EQ(clipboard->restores, 1);
  EXPECT_EQ(clipboard->content(), std::vector<ClipboardFormat>{text_format("X")});
}

TEST_F(Paste, SomethingCopiedAfterThePasteIsNotOverwritten) {
  clipboard->user_copies({text_format("X")});
  ASSERT_TRUE(delivery->paste("dictated").ok());
  // Copying moves the serial from 2, the mark of the paste, to 3. The mark no longer holds, so the
  // restore must be skipped.
  clipboard->user_copies({text_format("copied meanwhile")});
  ASSERT_TRUE(delivery->wait_for_restores(5s));
  EXPECT_EQ(clipboard->restores, 0);
  EXPECT_EQ(clipboard->content(), std::vector<ClipboardFormat>{text_format("copied meanwhile")});
  EXPECT_FALSE(delivery->restore_pending());
}

TEST_F(Paste, AFailedWriteSendsNoKeystrokeAndKeepsThePendingRestore) {
  clipboard->user_copies({text_format("X")});
  ASSERT_TRUE(delivery->paste("first").ok());
  // Only the write fails from here on; available() and save() still work, so the failure comes in
  // the middle of the second paste.
  clipboard->writable = false;
  auto status = delivery->paste("second");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message,
            "Unknown error while interacting with the clipboard: the clipboard refused the text");
  EXPECT_EQ(clipboard->keystrokes, std::vector<std::string>{"first"});
  // The failed paste does not advance the generation, so the first paste's restore is still the
  // current one.
  EXPECT_EQ(delivery->generation(), 1u);
  // The clipboard still holds the first paste's text: its restore gives the
  // user's content back.
  ASSERT_TRUE(delivery->wait_for_restores(5s));
  EXPECT_EQ(clipboard->restores, 1);
  EXPECT_EQ(clipboard->content(), std::vector<ClipboardFormat>{text_format("X")});
  EXPECT_FALSE(delivery->restore_pending());
}

// A paste that arrives while the restore is under way (between taking the
// saved content and putting it back) must save the user's content, not the
// transcript the restore is about to replace.
TEST_F(Paste, APasteDuringTheRestoreKeepsTheUsersContent) {
  struct SlowRestore : MemoryClipboard {
    // The first check of the restore waits until a paste has saved the
    // clipboard (the fault) or a while has passed (a paste that waits for
    // the restore never gets to save).
    bool holds(uint64_t mark) override {
      // Uses its own mutex, not the base class's: waiting here with the base lock held would block
      // the very save() this wait is looking for.
      std::unique_lock lock(gate_mutex);
      if (!restoring_seen) {
        // Set before the notify so wait_restoring() finds its condition true, and so later calls
        // of holds() pass without waiting.
        restoring_seen = true;
        gate.notify_all();
        gate.wait_for(lock, 300ms, [&] { return saves_after_restore_began > 0; });
      }
      lock.unlock();
      return MemoryClipboard::holds(mark);
    }
    SavedClipboard save() override {
      {
        std::lock_guard lock(gate_mutex);
        // The first paste saves before any restore has begun and must not count, or the wait in
        // holds() would end at once.
        if (restoring_seen) ++saves_after_restore_began;
      }
      gate.notify_all();
      return MemoryClipboard::save();
    }
    // Gives up after 10 s and returns false, so a restore that never starts fails the test and
    // does not hang it.
    bool wait_restoring() {
      std::unique_lock lock(gate_mutex);
      return gate.wait_for(lock, 10s, [&] { return restoring_seen; });
    }
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool restoring_seen = false;
    int saves_after_restore_began = 0;
  };
  auto slow = std::make_shared<SlowRestore>();
  auto own = PasteDelivery::create(slow, {std::chrono::milliseconds(1), std::chrono::milliseconds(20)});
  slow->user_copies({text_format("X")});
  ASSERT_TRUE(own->paste("first").ok());
  // The second paste may start only once the restore is inside holds(). Earlier, it would merely
  // join a pending restore and the overlap would go untested.
  ASSERT_TRUE(slow->wait_restoring());
  ASSERT_TRUE(own->paste("second").ok());
  ASSERT_TRUE(own->wait_for_restores(5s));
  // Had the second paste saved the transcript, its own restore would leave "first" here in place
  // of "X".
  EXPECT_EQ(slow->content(), std::vector<ClipboardFormat>{text_format("X")});
  EXPECT_EQ(slow->keystrokes, (std::vector<std::string>{"first", "second"}));
}

TEST_F(Paste, AnUnusableClipboardFailsWithoutTouchingAnything) {
  clipboard->user_copies({text_format("X")});
  clipboard->usable = false;
  auto status = delivery->paste("text");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message,
            "The selected clipboard is not supported with the current system configuration.");
  // Zero saves shows that availability is checked before the clipboard is even read.
  EXPECT_EQ(clipboard->saves, 0);
  EXPECT_TRUE(clipboard->keystrokes.empty());
  EXPECT_EQ(clipboard->content(), std::vector<ClipboardFormat>{text_format("X")});
}

TEST_F(Paste, SavedTextAloneIsRestoredWhenFormatsCouldNotBeSaved) {
  // Leaves formats empty and sets only text, so "only text" can reach the clipboard only through
  // the text branch of restore().
  struct TextOnly : MemoryClipboard {
    SavedClipboard save() override {
      SavedClipboard saved;
      saved.text = "only text";
      return saved;
    }
  };
  auto text_only = std::make_shared<TextOnly>();
  auto own = PasteDelivery::create(text_only);
  ASSERT_TRUE(own->paste("dictated").ok());
  ASSERT_TRUE(own->wait_for_restores(5s));
  EXPECT_EQ(text_only->content(), std::vector<ClipboardFormat>{text_format("only text")});
}

TEST(PasteProcessWide, WithoutABackendTheClipboardIsUnsupported) {
  // The free function uses the process-wide delivery, so this holds only while no test in the same
  // binary installs a back end.
  auto status = paste("text");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, kClipboardUnsupported);
}

TEST(TerminalClasses, CommonEmulatorsAreRecognisedWithoutCase) {
  for (const char* name : {"Gnome-terminal", "konsole", "Alacritty", "kitty", "XFCE4-Terminal",
                           "Tilix", "st-256color", "org.wezfurlong.wezterm"}) {
    EXPECT_TRUE(is_terminal_window_class(name)) << name;
  }
  // The whole name has to match: "konsole2" rules out a prefix match, and "terminal" rules out
  // matching a part of "Gnome-terminal".
  for (const char* name : {"", "Firefox", "Gedit", "XTerm", "konsole2", "terminal"}) {
    EXPECT_FALSE(is_terminal_window_class(name)) << name;
  }
}
