# What PyloUpload exports (DllExports.cmake): the classes and the function its
# installed headers mark PYLOUPLOAD_EXPORT (upload/CMakeLists.txt lists those
# headers), each with the members a caller can reach that are defined out of
# the class body; those defined in it are compiled into the caller. Private
# members may leave with their class; nothing of the internal headers may.
set(wstring "std::__cxx11::basic_string<wchar_t, std::char_traits<wchar_t>, std::allocator<wchar_t> >")
if(FORMAT STREQUAL "PE")
  set(seconds "std::chrono::duration<long long, std::ratio<1ll, 1ll> >")
else()
  set(seconds "std::chrono::duration<long, std::ratio<1l, 1l> >")
endif()
set(form "zentorq::StoragePost::Form const&, std::unique_ptr<QIODevice, std::default_delete<QIODevice> >, int")

exported_class(zentorq::StoragePost QOBJECT
  "Header(QByteArray const&) const"
  "progress(long long, long long)"
  "finished()")
exported_class(zentorq::CurlStoragePost QOBJECT
  "CurlStoragePost(QObject*)"
  "~CurlStoragePost()"
  "Start(${form})"
  "Abort()")
exported_class(zentorq::QtStoragePost QOBJECT
  "QtStoragePost(QNetworkAccessManager&, QObject*)"
  "~QtStoragePost()"
  "Start(${form})"
  "Abort()")
exported_class(zentorq::RetryOptions
  "TransientStatus(int)"
  "RetryAfter(QByteArray const&)"
  "Delay(int, std::optional<${seconds} >) const")
exported_class(zentorq::VerifiedFileDevice VIRTUAL
  "kChanged"
  "kShorter"
  "VerifiedFileDevice(QString const&, long long, QString const&, QObject*)"
  "VerifiedFileDevice(QString const&, long long, std::shared_ptr<zentorq::BlockChecksums const>, QObject*)"
  "~VerifiedFileDevice()"
  "open(QFlags<QIODevice::OpenModeFlag>)"
  "close()"
  "seek(long long)"
  "readData(char*, long long)"
  "writeData(char const*, long long)")
exported_class(zentorq::PyloUploader QOBJECT
  "PyloUploader(QObject*)"
  "PyloUploader(zentorq::PyloStoreClient const&, QObject*)"
  "~PyloUploader()"
  "SetRetryOptions(zentorq::RetryOptions const&)"
  "SetHashCache(QString const&)"
  "DefaultHashCacheFile()"
  "Upload(QString const&)"
  "PostFile(QString const&, zentorq::PyloUploadPolicy const&)"
  "Abort()"
  "Md5Of(QIODevice&)"
  "phaseChanged(zentorq::PyloUploadPhase)"
  "fileProgress(long long, long long)"
  "hashed(QString const&)"
  "progress(long long, long long)"
  "finished()")
exported_class(zentorq::PyloUploadQueue QOBJECT
  "PyloUploadQueue(QObject*)"
  "PyloUploadQueue(zentorq::PyloStoreClient const&, QObject*)"
  "~PyloUploadQueue()"
  "SetJobs(int)"
  "SetHashCache(QString const&)"
  "Start(QStringList const&)"
  "Abort()"
  "Add(QStringList const&)"
  "Cancel(int)"
  "RetryFailed()"
  "SetPaused(bool)"
  "ExpandPaths(QStringList const&, zentorq::PyloWalkOptions const&)"
  "Walk(QStringList const&, zentorq::PyloWalkOptions const&)"
  "filesAdded(int, int)"
  "started(int)"
  "phaseChanged(int, zentorq::PyloUploadPhase)"
  "fileProgress(int, long long, long long)"
  "finished(int, zentorq::PyloUploadResult const&)"
  "batchProgress(zentorq::PyloBatchProgress const&)"
  "progress(long long, long long)"
  "allFinished()")
exported_class(zentorq::PyloUploadModel QOBJECT
  "PyloUploadModel(zentorq::PyloUploadQueue*, QObject*)"
  "rowCount(QModelIndex const&) const"
  "columnCount(QModelIndex const&) const"
  "data(QModelIndex const&, int) const"
  "headerData(int, Qt::Orientation, int) const"
  "PhaseText(zentorq::PyloUploadPhase)"
  "ErrorKindText(zentorq::PyloUploadError)"
  "ResultText(zentorq::PyloUploadResult const&)"
  "SizeText(long long)")
exported_class(zentorq::PyloPathFilter
  "PyloPathFilter()"
  "~PyloPathFilter()"
  "Add(zentorq::PyloPathFilter::Action, QString const&, QString*)"
  "IsEmpty() const"
  "Includes(QString const&) const"
  "ToRegularExpression(QString const&, QString*)")
exported_function("zentorq::HashRegularFile(QString const&, std::atomic<bool> const&, long long, std::atomic<long long>*, long long)")
