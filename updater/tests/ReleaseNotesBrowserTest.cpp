// The release-notes browser against a real HTTPS server on 127.0.0.1: remote
// images (narrowed past 580 pixels, each URL fetched once), a style sheet,
// resources that fail, and a browser that goes away while a download runs.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextImageFormat>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "GuiTestSupport.h"
#include "ReleaseNotesImage.h"
#include "UpdateTestServer.h"
#include "platform/tests/TempRoot.h"
#include "qtNetTextBrowser.h"

namespace {

namespace fs = std::filesystem;

QByteArray encode(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes;
}

QImage solid(int width, int height, QColor colour) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(colour);
  return image;
}

quint32 crc32(const char* data, int size) {
  quint32 crc = 0xffffffffu;
  for (int i = 0; i < size; ++i) {
    crc ^= static_cast<unsigned char>(data[i]);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A PNG whose header (with a correct checksum) claims `width` x `height` and
// whose data stops right after it.
QByteArray pngHeaderOnly(quint32 width, quint32 height) {
  QByteArray whole = encode(solid(4, 4, Qt::red), "PNG");
  QByteArray head = whole.left(8 + 8 + 13 + 4);  // signature, IHDR length/type, IHDR, CRC
  for (int i = 0; i < 4; ++i) {
    head[16 + i] = char(width >> (24 - 8 * i));
    head[20 + i] = char(height >> (24 - 8 * i));
  }
  quint32 crc = crc32(head.constData() + 12, 4 + 13);
  for (int i = 0; i < 4; ++i) head[29 + i] = char(crc >> (24 - 8 * i));
  return head;
}

// The images the document shows, in order: (name, width, height as laid out).
struct Shown {
  QString name;
  QImage image;
};

std::vector<Shown> shownImages(qtNetTextBrowser& browser) {
  std::vector<Shown> shown;
  QTextDocument* doc = browser.document();
  for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      QTextCharFormat format = it.fragment().charFormat();
      if (!format.isImageFormat()) continue;
      QString name = format.toImageFormat().name();
      shown.push_back({name, doc->resource(QTextDocument::ImageResource, QUrl(name)).value<QImage>()});
    }
  }
  return shown;
}

class ReleaseNotesBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = server.start();
    ASSERT_TRUE(why.empty()) << why;
    fs::create_directories(root.path() + "/notes");
  }
  void put(const std::string& name, const QByteArray& bytes) {
    std::ofstream(root.path() + "/notes/" + name, std::ios::binary).write(bytes.constData(), bytes.size());
  }
  QString url(const std::string& name) const { return QString::fromStdString(server.origin() + "/notes/" + name); }
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::ifstream in(root.path() + "/notes.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempRoot root;
  UpdateTestServer server{root.path()};
};

TEST_F(ReleaseNotesBrowserTest, WideImageIsNarrowedNarrowOneKeptAndEachUrlFetchedOnce) {
  put("wide.png", encode(solid(1200, 300, Qt::blue), "PNG"));
  put("exact.png", encode(solid(580, 40, Qt::green), "PNG"));
  put("notes.css", "p.news { color: #ff0000; }");
  QWidget panel;
  auto* browser = new qtNetTextBrowser(&panel);
  browser->resize(600, 200);
  panel.show();  // images are asked for when the notes are laid out for showing
  browser->setReleaseNotes("<html><head><link rel='stylesheet' type='text/css' href='" + url("notes.css") +
                           "'></head><body><p class='news'>New in 2.0</p><img src='" + url("wide.png") +
                           "'><img src='" + url("exact.png") + "'><img src='" + url("wide.png") + "'></body></html>");
  // Laid out at once, before anything arrived.
  EXPECT_TRUE(browser->toPlainText().contains("New in 2.0"));

  ASSERT_TRUE(processEventsUntil([&] {
    auto shown = shownImages(*browser);
    return shown.size() == 3 && !shown[0].image.isNull() && !shown[1].image.isNull();
  })) << "the images never showed";
  auto shown = shownImages(*browser);
  EXPECT_EQ(shown[0].image.size(), QSize(592, 148));
  EXPECT_EQ(shown[1].image.size(), QSize(580, 40));
  EXPECT_EQ(shown[2].image.size(), QSize(592, 148));
  EXPECT_EQ(panel.minimumHeight(), 148 + 8);
  ASSERT_TRUE(processEventsUntil([&] {
    QTextCursor cursor(browser->document()->findBlockByNumber(0));
    cursor.movePosition(QTextCursor::NextCharacter);
    return cursor.charFormat().foreground().color() == QColor(255, 0, 0);
  })) << "the style sheet was not applied";

  std::vector<std::string> got = requests();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"/notes/exact.png", "/notes/notes.css", "/notes/wide.png"}));
  EXPECT_EQ(browser->loader().requested(), 3u);
}

TEST_F(ReleaseNotesBrowserTest, FailingResourcesLeaveTheTextAndAreNotRetried) {
  // Missing (404), over the size cap, a header promising a huge picture, not
  // an image at all, and an http link that is never fetched.
  QByteArray big(int(ResourceLoader::kMaxResourceBytes) + 1024, 'x');
  put("big.png", big);
  put("huge.png", pngHeaderOnly(30000, 30000));
  put("text.png", "<html>error page</html>");
  QWidget panel;
  auto* browser = new qtNetTextBrowser(&panel);
  browser->resize(600, 200);
  panel.show();
  QString http = url("missing.png");
  http.replace("https:", "http:");
  browser->setReleaseNotes("<p>Fixes</p><img src='" + url("missing.png") + "'><img src='" + url("big.png") +
                           "'><img src='" + url("huge.png") + "'><img src='" + url("text.png") + "'><img src='" +
                           http + "'>");
  ASSERT_TRUE(processEventsUntil([&] { return requests().size() == 4; }));
  // Each arrival renders the notes again; give them time to, then render once more.
  processEventsUntil([] { return false; }, std::chrono::milliseconds(500));
  browser->setReleaseNotes("<p>Fixes</p><img src='" + url("missing.png") + "'><img src='" + url("big.png") +
                           "'>");
  processEventsUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(requests().size(), 4u) << "a failed resource was fetched again";
  for (const Shown& s : shownImages(*browser)) EXPECT_TRUE(s.image.isNull()) << s.name.toStdString();
  EXPECT_TRUE(browser->toPlainText().startsWith("Fixes"));
  EXPECT_EQ(panel.minimumHeight(), 0);
}

TEST_F(ReleaseNotesBrowserTest, OnlySoManyResourcesAreFetched) {
  put("dot.png", encode(solid(4, 4, Qt::red), "PNG"));
  QWidget panel;
  auto* browser = new qtNetTextBrowser(&panel);
  panel.show();
  QString html;
  for (size_t i = 0; i < ResourceLoader::kMaxResources + 8; ++i)
    html += "<img src='" + url("dot.png") + "?" + QString::number(i) + "'>";
  browser->setReleaseNotes(html);
  // Thirty-two HTTPS fetches: in a sanitizer build on a busy machine they take
  // far longer than the usual wait; the limit only bounds a hang.
  ASSERT_TRUE(processEventsUntil([&] { return requests().size() >= ResourceLoader::kMaxResources; },
                                 std::chrono::seconds(90)));
  processEventsUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(requests().size(), ResourceLoader::kMaxResources);
  EXPECT_EQ(browser->loader().requested(), ResourceLoader::kMaxResources + 8);
}

TEST_F(ReleaseNotesBrowserTest, GoingAwayCancelsARunningDownloadPromptly) {
  auto panel = std::make_unique<QWidget>();
  auto* browser = new qtNetTextBrowser(panel.get());
  panel->show();
  browser->setReleaseNotes("<img src='" + url("stall.png") + "'>");
  ASSERT_TRUE(processEventsUntil([&] { return requests().size() == 1; }));
  auto before = std::chrono::steady_clock::now();
  panel.reset();  // the browser goes with its panel while the server holds the image back
  // A hang guard, below the loader's 30 s stall limit and the server's two minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
  // Nothing arrives for the browser that is gone.
  processEventsUntil([] { return false; }, std::chrono::milliseconds(200));
}

TEST(ReleaseNotesImage, DecodeChecksTheHeaderFirst) {
  struct Case {
    const char* what;
    QByteArray bytes;
    QSize expected;  // invalid: refused
  } cases[] = {
      {"png", encode(solid(30, 20, Qt::red), "PNG"), QSize(30, 20)},
      {"jpeg", encode(solid(64, 8, Qt::red), "JPG"), QSize(64, 8)},
      {"bmp", encode(solid(5, 5, Qt::red), "BMP"), QSize(5, 5)},
      {"gif (2 x 2, by ImageMagick)", QByteArray::fromBase64("R0lGODlhAgACAPAAAP8AAAAAACH5BAAAAAAALAAAAAACAAIAAAIChFEAOw=="),
       QSize(2, 2)},
      {"xpm, not a web format", encode(solid(5, 5, Qt::red), "XPM"), QSize()},
      // Found by the fuzz target: a small first frame on a logical screen
      // 42754 pixels tall, and a screen 0 pixels tall with a frame 4096 pixels
      // below its top.
      {"gif screen too tall", QByteArray::fromBase64("R0lGODlhAgACp/AAAP8AQAIAACH5BAAAAAAALBA6twD/RgAAAAAAIfkEAACEUQA7"),
       QSize()},
      {"gif frame outside its screen", QByteArray::fromBase64("R0lGODlhAhgAAAAAACwAAAAQLAAAAAAChDk="), QSize()},
      // Found by the fuzz target: a 4 x 3 picture whose text chunk after the
      // image data claims 769,523,749 bytes (the decoder allocated them).
      {"png chunk longer than the file",
       QByteArray::fromBase64("iVBORw0KGgoAAAANSUhEUgAAAAQAAAADAQMAAACOOjyFAAAABGdBTUEAALGPC/xhBQAAACBjSFpNAAB6JgAAgIQAAPoAAACA6AAAdTAAAOpgAAA6mAAAF3CculE8AAAABlBMVEUAgID////5Zpl0AAAAAWJLR0QB/wIt3gAAAAd0SU1FB+oMDBQtCbb0KRoAAAALSURBVAjXY2AAAQAABgABZvTJbC3eACV0RVh0ZGF0ZTpjrkJggg=="),
       QSize()},
      {"png without IEND", encode(solid(30, 20, Qt::red), "PNG").chopped(12), QSize()},
      {"empty", QByteArray(), QSize()},
      {"not an image", QByteArray("<html>404</html>"), QSize()},
      {"header claims 30000 x 30000", pngHeaderOnly(30000, 30000), QSize()},
      {"header fine, data cut", pngHeaderOnly(10, 10), QSize()},
      // Whole images that decode, refused for their dimensions alone.
      {"8192 wide", encode(solid(8192, 2, Qt::red), "PNG"), QSize(8192, 2)},
      {"8193 wide", encode(solid(8193, 2, Qt::red), "PNG"), QSize()},
      {"8193 high", encode(solid(2, 8193, Qt::red), "PNG"), QSize()},
      {"2049 x 2048, over 4 Mpx", encode(solid(2049, 2048, Qt::red), "PNG"), QSize()},
      {"2048 x 2048, 4 Mpx", encode(solid(2048, 2048, Qt::red), "PNG"), QSize(2048, 2048)},
  };
  for (const Case& c : cases) {
    QImage image = release_notes::decodeImage(c.bytes);
    EXPECT_EQ(image.isNull() ? QSize() : image.size(), c.expected) << c.what;
  }
}

TEST(ReleaseNotesImage, OnlyImagesWiderThan580AreNarrowed) {
  struct Case {
    QSize image;
    int browserWidth;
    QSize expected;
  } cases[] = {
      {{1200, 300}, 600, {592, 148}},
      {{581, 100}, 600, {592, 102}},  // narrowed to the browser, even when that widens it
      {{580, 100}, 600, {580, 100}},
      {{100, 100}, 50, {100, 100}},
      {{1200, 300}, 8, {1200, 300}},  // no room at all: left alone
  };
  for (const auto& c : cases) {
    QImage fitted = release_notes::fitToBrowser(solid(c.image.width(), c.image.height(), Qt::gray), c.browserWidth);
    EXPECT_EQ(fitted.size(), c.expected) << c.image.width() << " in " << c.browserWidth;
  }
}

TEST(ReleaseNotesLinks, OnlyWebAndMailLinksOpen) {
  EXPECT_TRUE(qtNetTextBrowser::isOpenableLink(QUrl("https://example.test/notes")));
  EXPECT_TRUE(qtNetTextBrowser::isOpenableLink(QUrl("HTTP://example.test/")));
  EXPECT_TRUE(qtNetTextBrowser::isOpenableLink(QUrl("mailto:help@example.test")));
  EXPECT_FALSE(qtNetTextBrowser::isOpenableLink(QUrl("file:///etc/shadow")));
  EXPECT_FALSE(qtNetTextBrowser::isOpenableLink(QUrl("javascript:alert(1)")));
  EXPECT_FALSE(qtNetTextBrowser::isOpenableLink(QUrl("relative/page.html")));
}

}  // namespace
