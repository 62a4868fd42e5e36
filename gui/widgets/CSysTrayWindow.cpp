/*
 * Builds the tray popup: a caption bar above a list that holds disk headers, volume rows and
 * switches for system volumes, or one page of text when there is nothing to list.
 * UpdateVolumesList is the way in for data: it keeps the rows, rebuilds every list item and then
 * lets UpdateHeight fit the window to them. The kept rows and the set of expanded disks let a
 * click on a switch rebuild the list without new data. Closing, Escape and loss of focus all just
 * hide the window, so one object can be shown again and again.
 */
#include "widgets/CSysTrayWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSysInfo>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "ApfsVolumeRows.h"
#include "CAnalyticsSender.h"
#include "GuiEvents.h"
#include "GuiHelpers.h"
#include "widgets/CVolumeItemTrayWidget.h"

namespace {

// Sets the colour for all three palette groups so that it stays the same when the popup loses
// focus; a plain label paints no background until auto fill is on.
void fillGrey(QWidget* w) {
  QPalette palette = w->palette();
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
    for (auto role : {QPalette::Window, QPalette::Base}) palette.setColor(group, role, QColor(226, 226, 226));
  w->setPalette(palette);
  w->setAutoFillBackground(true);
}

}  // namespace

// Creates the widgets with their sizes for 96 dpi. The constructor scales them afterwards and only
// then installs MainLayout, so a widget added here with a fixed size must also join the
// constructor's scaling list.
void CSysTrayWindow::buildForm() {
  QWidget* content = m_contentWidget;
  content->setObjectName(QStringLiteral("SysTrayWindow"));
  content->resize(380, 473);
  content->setMinimumSize(380, 32);
  content->setMaximumSize(380, 16777215);
  QFont font = content->font();
  font.setFamily(QStringLiteral("Segoe UI"));
  content->setFont(font);
  content->setMouseTracking(false);
  content->setFocusPolicy(Qt::StrongFocus);
  content->setAutoFillBackground(true);

  ui.MainLayout = new QVBoxLayout();
  ui.MainLayout->setObjectName(QStringLiteral("MainLayout"));
  ui.MainLayout->setSpacing(0);
  ui.MainLayout->setContentsMargins(0, 0, 0, 0);

  ui.CaptionLayout = new QHBoxLayout();
  ui.CaptionLayout->setObjectName(QStringLiteral("CaptionLayout"));
  ui.CaptionLayout->setSpacing(8);
  ui.CaptionLayout->setContentsMargins(8, 4, 8, 4);
  ui.Iconlabel = new QLabel(content);
  ui.Iconlabel->setObjectName(QStringLiteral("Iconlabel"));
  ui.Iconlabel->setMaximumSize(15, 12);
  ui.Iconlabel->setPixmap(QPixmap(QStringLiteral(":/Resources/logo_Dravik.png")));
  ui.Iconlabel->setScaledContents(true);
  ui.TitleLabel = new QLabel(content);
  ui.TitleLabel->setObjectName(QStringLiteral("TitleLabel"));
  ui.TitleLabel->setMinimumSize(0, 32);
  ui.TitleLabel->setMaximumSize(16777215, 32);
  QPalette title = ui.TitleLabel->palette();
  for (auto group : {QPalette::Active, QPalette::Inactive})
    for (auto role : {QPalette::WindowText, QPalette::Text}) title.setColor(group, role, Qt::white);
  for (auto role : {QPalette::WindowText, QPalette::Text}) title.setColor(QPalette::Disabled, role, QColor(120, 120, 120));
  ui.TitleLabel->setPalette(title);
  QFont titleFont = ui.TitleLabel->font();
  titleFont.setPointSize(10);
  ui.TitleLabel->setFont(titleFont);
  ui.CloseButton = new QPushButton(content);
  ui.CloseButton->setObjectName(QStringLiteral("CloseButton"));
  ui.CloseButton->setMaximumSize(24, 24);
  ui.CloseButton->setIcon(QIcon(QStringLiteral(":/Resources/ico_close@3x.png")));
  ui.CloseButton->setIconSize(QSize(12, 12));
  ui.CloseButton->setFlat(true);
  ui.CaptionLayout->addWidget(ui.Iconlabel);
  ui.CaptionLayout->addWidget(ui.TitleLabel);
  // The expanding spacer takes up the spare width and so keeps the close button at the right edge.
  ui.CaptionLayout->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
  ui.CaptionLayout->addWidget(ui.CloseButton);

  ui.listWidget = new QListWidget(content);
  ui.listWidget->setObjectName(QStringLiteral("listWidget"));
  ui.listWidget->setMinimumSize(380, 0);
  ui.listWidget->setMaximumSize(380, 16777215);
  QPalette list = ui.listWidget->palette();
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    list.setColor(group, QPalette::Base, QColor(238, 238, 238));
    list.setColor(group, QPalette::Window, QColor(238, 238, 238));
    QColor text = group == QPalette::Disabled ? QColor(119, 119, 119) : QColor(155, 155, 155);
    list.setColor(group, QPalette::Text, text);
    list.setColor(group, QPalette::WindowText, text);
  }
  ui.listWidget->setPalette(list);
  ui.listWidget->setAutoFillBackground(true);
  ui.listWidget->setFrameShape(QFrame::NoFrame);
  ui.listWidget->setFrameShadow(QFrame::Plain);
  ui.listWidget->setLineWidth(0);
  ui.listWidget->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  ui.listWidget->setAutoScrollMargin(12);
  ui.listWidget->setResizeMode(QListView::Adjust);

  ui.MainLayout->addLayout(ui.CaptionLayout);
  ui.MainLayout->addWidget(ui.listWidget);
}

CSysTrayWindow::CSysTrayWindow(QWidget* parent, std::shared_ptr<CAnalyticsSender> sender)
    : QBorderlessDialog(parent), m_sender(std::move(sender)) {
  setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
  m_borderWidth = 1;
  buildForm();

  const float f = GetDpiScale();
  for (QWidget* w : {m_contentWidget, static_cast<QWidget*>(ui.TitleLabel), static_cast<QWidget*>(ui.Iconlabel),
                     static_cast<QWidget*>(ui.CloseButton), static_cast<QWidget*>(ui.listWidget)})
    ScaleWidgetSize(w, f);
  // An icon size is not part of the widget's size, so it is scaled on its own: 12 becomes 18 at a
  // factor of 1.5.
  const int icon = static_cast<int>(std::lround(12 * f));
  ui.CloseButton->setIconSize(QSize(icon, icon));
  ScaleLayout(ui.MainLayout, f);
  ScaleScrollBars(ui.listWidget, f);

  // The layouts were created without a parent; this call hands them to the content widget, which
  // owns them from here on.
  m_contentWidget->setLayout(ui.MainLayout);
  m_mainLayout->setContentsMargins(m_borderWidth, m_borderWidth, m_borderWidth, m_borderWidth);
  m_contentWidget->setAutoFillBackground(true);
  m_captionWidgets.append(ui.CloseButton);
  ui.TitleLabel->setText(QString::fromStdString(GetProductDisplayName()));
  // Headers and volume rows differ in height, so the list must not apply one item's size to all.
  ui.listWidget->setUniformItemSizes(false);
  setPalette(MakeAccentPalette());

  // The click goes through closeEvent, which hides the popup instead of closing it.
  connect(ui.CloseButton, &QPushButton::clicked, this, &QWidget::close);
  connect(this, &QBorderlessDialog::NCLButtonDoubleClick, this, &CSysTrayWindow::DoShowMainWindowSlot);
}

CSysTrayWindow::~CSysTrayWindow() = default;

QString CSysTrayWindow::EmptyPageText(bool serviceConnected) {
  QString text = QStringLiteral(
                     "<p align=\"center\"><font color='#018574' style=\"font-weight: normal; font-size: 64pt;\">") +
                 ":(" + "</font><br/>" +
                 "<font color='#018574' style=\"font-weight: normal; font-size: 17pt;\">" + tr("Unfortunately,") +
                 "</font><br/>" + "<font color='#018574' style=\"font-weight: normal; font-size: 13pt;\">";
  if (serviceConnected)
    text += tr("no supported volumes have been found...") + "</font>";
  else
    text += tr("The Corvane Mounter service is not running...") + "</font><br/><br/>";
  return text;
}

// Flips the disk's state first, then rebuilds from the kept rows. They are copied because
// UpdateVolumesList assigns its argument to m_rows, which would otherwise be assigned to itself.
void CSysTrayWindow::ToggleSystemVolumes(const GUID& disk) {
  ToggleExpandedDisk(m_expandedDisks, disk);
  const std::vector<DisksControlItemData> rows = m_rows;
  UpdateVolumesList(rows, m_serviceConnected);
}

void CSysTrayWindow::UpdateVolumesList(const std::vector<DisksControlItemData>& rows, bool serviceConnected) {
  m_rows = rows;
  m_serviceConnected = serviceConnected;
  const float f = GetDpiScale();
  QListWidget* list = ui.listWidget;
  // Clearing drops the old items together with their widgets, so no pointer to a row may be kept
  // across an update.
  list->clear();
  // Appends a grey label line and returns the label for the caller to fill. Constructing the item
  // with the list as parent already adds it, so lines appear in the order of the calls.
  auto header = [&](int height, int margins) {
    auto* item = new QListWidgetItem(list);
    item->setSizeHint(QSize(list->minimumWidth(), height));
    auto* l = new QLabel(list);
    l->setContentsMargins(margins, 0, margins, 0);
    fillGrey(l);
    list->setItemWidget(item, l);
    return l;
  };

  if (rows.empty()) {
    const int height = static_cast<int>(f * 240);
    QLabel* page = header(height, static_cast<int>(f * 12));
    page->setWordWrap(true);
    page->setFixedHeight(height);
    page->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    page->setTextFormat(Qt::RichText);
    page->setText(EmptyPageText(serviceConnected));
  }
  // Each arranged line refers to its source by an index into rows. A switch line has one too, and
  // the diskGuid found there tells which disk to toggle.
  for (const ArrangedRow& line : ArrangeRows(rows, m_expandedDisks)) {
    const DisksControlItemData& row = rows[line.row];
    if (line.systemSwitch) {
      const int height = static_cast<int>(f * 24);
      QLabel* l = header(height, static_cast<int>(f * 12));
      l->setObjectName(QStringLiteral("SystemVolumesSwitch"));
      l->setText(QStringLiteral("<a href='system' style='color:#4a4a4a'>%1</a>")
                     .arg(QString::fromStdU16String(SystemSwitchText(line.systemVolumes, line.expanded)).toHtmlEscaped()));
      l->setFixedHeight(height);
      l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
      // The GUID is captured by value because row refers to the caller's vector, which may be gone
      // by the time of the click. The queued connection lets the label finish its own signal
      // before the toggle clears the list that holds it.
      const GUID disk = row.diskGuid;
      connect(l, &QLabel::linkActivated, this, [this, disk] { ToggleSystemVolumes(disk); }, Qt::QueuedConnection);
      continue;
    }
    if (row.isDisk) {
      const int height = static_cast<int>(f * 20);
      QLabel* l = header(height, static_cast<int>(f * 12));
      l->setText(QString::fromStdU16String(row.name));
      l->setFixedHeight(height);
      l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
      continue;
    }
    auto* widget = new CVolumeItemTrayWidget(list, row);
    auto* item = new QListWidgetItem();
    item->setSizeHint(widget->minimumSize());
    // The item has to be in the list before a widget can be set on it.
    list->addItem(item);
    list->setItemWidget(item, widget);
  }
  // The height comes last, since it is summed from the size hints of the finished items.
  setFixedWidth(sizeHint().width());
  UpdateHeight();
}

// Adds up frame, caption and rows, cuts the sum at HeightCap and fixes the window to the result.
// It runs after every rebuild and again on each show.
void CSysTrayWindow::UpdateHeight() {
  QListWidget* list = ui.listWidget;
  // The shadow margin: none where no compositor draws it.
  int h = 2 * (m_shadowLayout->contentsMargins().top() + m_borderWidth);
  const int listTop = list->mapTo(m_contentWidget, QPoint(0, 0)).y();
  if (list->count() > 0) {
    list->show();
    h += listTop;
  } else {
    list->hide();
    h += listTop + ui.TitleLabel->height();
  }
  // At this point h holds everything except the rows.
  m_captionHeight = h;
  const QMargins margins = list->contentsMargins();
  for (int i = 0; i < list->count(); ++i) {
    h += list->item(i)->sizeHint().height() + margins.top() + margins.bottom() + list->lineWidth();
    if (i == 0) h += 2 * list->lineWidth();
  }
  QScreen* screen = QGuiApplication::primaryScreen();
  // Without a screen, -1 makes HeightCap fall back to its fixed limit.
  const int cap = HeightCap(screen ? screen->availableGeometry().height() : -1, GetDpiScale());
  // A list that scrolls gives its scroll bar room: the rows narrow rather than
  // pass under it with their buttons.
  const int rowWidth = list->minimumWidth() - (h > cap ? list->verticalScrollBar()->sizeHint().width() : 0);
  // Widths are set anew from the list's minimum width each time, so rows narrowed for a scroll bar
  // get their full width back once the list fits.
  for (int i = 0; i < list->count(); ++i) {
    QListWidgetItem* item = list->item(i);
    item->setSizeHint(QSize(rowWidth, item->sizeHint().height()));
    if (auto* row = qobject_cast<CVolumeItemTrayWidget*>(list->itemWidget(item))) row->setMinimumWidth(rowWidth);
  }
  h = std::min(h, cap);
  resize(width(), h);
  // Equal limits pin the height; a later call moves both.
  setMinimumHeight(h);
  setMaximumHeight(h);
}

// With 800 pixels available the cap is 400 at a factor of 1, 600 at 1.5, and at 2.5 the scaled
// 1000 is cut back to 800.
int CSysTrayWindow::HeightCap(int availableHeight, float f) {
  if (availableHeight < 0) return ScaledSize(800, f);
  // Half the screen at 96 dpi; the rows grow by f, and so does the room they
  // may take, up to the whole screen.
  return std::min(availableHeight, ScaledSize(availableHeight / 2, f));
}

// The half of the area that holds the icon's centre picks the side on each axis. In a 1280 by 760
// area, an icon at the lower right with its top at 770 puts a 382 by 300 popup at x = 1280 - 382 -
// 12 = 886 and y = 748 - 300 = 448. In the left half, the screen's extra width counts as a taskbar
// on the left: 1280 - 1240 + 12 = 52.
QPoint CSysTrayWindow::PlaceBesideIcon(QSize available, int screenWidth, QRect icon, QSize popup) {
  const QPoint c = icon.center();
  const int aw = available.width();
  const int ah = available.height();
  const int x = c.x() > aw / 2 ? aw - popup.width() - 12 : screenWidth - aw + 12;
  const int y = c.y() > ah / 2 ? std::min(icon.top() - 12, ah - 12) - popup.height() : icon.bottom() + 12;
  return {x, y};
}

// The request is posted to the application object, so the popup needs no pointer to the main
// window. The sender may be null, and then nothing is reported.
void CSysTrayWindow::DoShowMainWindowSlot() {
  PostCustomEvent(QCoreApplication::instance(), kEventShowMainWindow);
  if (m_sender) m_sender->SendUIOpened("tray", QSysInfo::prettyProductName().toStdString());
}

// QDialog calls reject on Escape. Both overrides only hide, so no dialog result is set.
void CSysTrayWindow::accept() { hide(); }
void CSysTrayWindow::reject() { hide(); }

bool CSysTrayWindow::event(QEvent* e) {
  // The list's position and the screen may have changed since the last rebuild, so the height is
  // measured again before the base class handles the show.
  if (e->type() == QEvent::Show) UpdateHeight();
  if (e->type() == QEvent::WindowDeactivate) hide();
  return QBorderlessDialog::event(e);
}

void CSysTrayWindow::closeEvent(QCloseEvent* e) {
  // An ignored event makes close() return false, although the popup does leave the screen through
  // hide().
  e->ignore();
  hide();
}
