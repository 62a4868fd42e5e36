#pragma once
// The release-notes page's browser: renders the notes at once with
// placeholders, fetches their remote images and style sheets in the
// background, and renders again as each arrives. Wide images are narrowed to
// the browser and make the page (the panel around the browser) tall enough.
#include <QTextBrowser>
#include <memory>

#include "ResourceLoader.h"

class qtNetTextBrowser : public QTextBrowser {
  Q_OBJECT

 public:
  explicit qtNetTextBrowser(QWidget* panel);
  ~qtNetTextBrowser() override;

  void setReleaseNotes(const QString& html);
  QVariant loadResource(int type, const QUrl& name) override;
  const ResourceLoader& loader() const { return *m_loader; }

  // Links that go to the system's web browser or mail program; others are not opened.
  static bool isOpenableLink(const QUrl& url);

 protected:
  bool event(QEvent* event) override;

 private:
  QString m_html;
  QWidget* m_panel;
  std::unique_ptr<ResourceLoader> m_loader;
};
