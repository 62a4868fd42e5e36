#include "qtNetTextBrowser.h"

#include <QEvent>
#include <QTextDocument>

#include "ReleaseNotesImage.h"
#include "platform/DesktopOpen.h"

qtNetTextBrowser::qtNetTextBrowser(QWidget* panel)
    : QTextBrowser(panel), m_panel(panel), m_loader(std::make_unique<ResourceLoader>(this)) {
  // Links never navigate inside the notes: they open outside, as the invoking
  // user (the updater itself runs as root).
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setWordWrapMode(QTextOption::WordWrap);
  connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl& url) {
    if (isOpenableLink(url)) platform::openWithDesktop(url.toString(QUrl::FullyEncoded).toStdString());
  });
}

// The loader waits for its workers here, while the browser is still whole.
qtNetTextBrowser::~qtNetTextBrowser() { m_loader.reset(); }

bool qtNetTextBrowser::isOpenableLink(const QUrl& url) {
  QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == "https" || scheme == "http" || scheme == "mailto");
}

void qtNetTextBrowser::setReleaseNotes(const QString& html) {
  m_html = html;
  setHtml(m_html);
}

QVariant qtNetTextBrowser::loadResource(int type, const QUrl& name) {
  if (type == QTextDocument::ImageResource) {
    QImage image = release_notes::decodeImage(m_loader->fetch(name.toString().toStdString()));
    // Nothing yet: an invalid answer, so that the document keeps no placeholder.
    if (image.isNull()) return {};
    if (image.width() > release_notes::kWidestUnscaled) {
      image = release_notes::fitToBrowser(image, width());
      if (m_panel && minimumHeight() < image.height()) m_panel->setMinimumHeight(image.height() + 8);
    }
    return image;
  }
  if (type == QTextDocument::StyleSheetResource) {
    QByteArray bytes = m_loader->fetch(name.toString().toStdString());
    if (bytes.isEmpty()) return {};
    return QString::fromLocal8Bit(bytes);
  }
  return QTextBrowser::loadResource(type, name);
}

bool qtNetTextBrowser::event(QEvent* event) {
  if (event->type() == QEvent::Type(ResourceLoader::kResourceReadyEvent)) {
    setHtml(m_html);
    return true;
  }
  return QTextBrowser::event(event);
}
