// vantrel_drag_source: a second X client for the desktop tests and screenshots. Its window,
// titled "Vantrel drag source", starts a drag of the files named on its command line (as
// file URLs) when pressed, so that xdotool can carry a real drag onto the app; once the drag
// ends it prints "dropped" or "refused" and ends 3 s later. Without a drag it ends after a
// minute.
#include <QApplication>
#include <QDrag>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <QUrl>
#include <cstdio>

namespace {

constexpr int LIFETIME_MS = 60000;
constexpr int STAY_AFTER_DRAG_MS = 3000;

class Source : public QLabel {
 public:
  explicit Source(QList<QUrl> urls) : QLabel("Drag me"), urls_(std::move(urls)) {
    setWindowTitle("Vantrel drag source");
    setAlignment(Qt::AlignCenter);
    resize(200, 120);
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return;
    auto* drag = new QDrag(this);
    auto* mime = new QMimeData;
    mime->setUrls(urls_);
    drag->setMimeData(mime);
    const Qt::DropAction done = drag->exec(Qt::CopyAction);
    std::printf("%s\n", done == Qt::IgnoreAction ? "refused" : "dropped");
    std::fflush(stdout);
    // The target fetches the dragged data from this client after the drop: it stays a while.
    QTimer::singleShot(STAY_AFTER_DRAG_MS, qApp, &QApplication::quit);
  }

 private:
  QList<QUrl> urls_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QList<QUrl> urls;
  for (int i = 1; i < argc; ++i) urls.append(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[i])));
  Source source(urls);
  // In the lower left corner, clear of the app's window (centred on the 1280 x 800 desktop).
  source.move(10, 600);
  source.show();
  QTimer::singleShot(LIFETIME_MS, &app, &QApplication::quit);
  return QApplication::exec();
}
