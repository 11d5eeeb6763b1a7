// Where the upload component takes libcurl from on Windows: the folder of its
// own DLL alone, whatever libraries of libcurl's names lie on PATH or in the
// working folder.

#include "PyloUpload/CurlStoragePost.h"

#include "support/LoopbackServer.h"
#include "support/TestTime.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>
#include <string>

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

namespace zentorq::test {
namespace {

QString S(const char* text) { return QString::fromUtf8(text); }

std::string NativeFolder(const QString& path)
{
    return QDir::toNativeSeparators(QDir::cleanPath(path)).toLower().toStdString();
}

// The full names of the modules the process holds, however long (the
// snapshot's own names stop at MAX_PATH).
QStringList LoadedModules()
{
    QStringList modules;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, GetCurrentProcessId());
    if (snapshot == INVALID_HANDLE_VALUE)
        return modules;
    MODULEENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    std::wstring name(32768, L'\0');
    for (BOOL more = Module32FirstW(snapshot, &entry); more; more = Module32NextW(snapshot, &entry)) {
        const DWORD length = GetModuleFileNameW(entry.hModule, name.data(), DWORD(name.size()));
        modules << QString::fromWCharArray(name.data(), int(length));
    }
    CloseHandle(snapshot);
    return modules;
}

// PATH and the working folder as the case found them, put back on the way out.
class PlantedSurroundings {
public:
    explicit PlantedSurroundings(const QString& folder)
        : m_path(qEnvironmentVariable("PATH")), m_cwd(QDir::currentPath())
    {
        const QString path = QDir::toNativeSeparators(folder) + QLatin1Char(';') + m_path;
        EXPECT_TRUE(SetEnvironmentVariableW(L"PATH", path.toStdWString().c_str()));
        EXPECT_TRUE(QDir::setCurrent(folder));
    }
    ~PlantedSurroundings()
    {
        SetEnvironmentVariableW(L"PATH", m_path.toStdWString().c_str());
        QDir::setCurrent(m_cwd);
    }
    PlantedSurroundings(const PlantedSurroundings&) = delete;
    PlantedSurroundings& operator=(const PlantedSurroundings&) = delete;

private:
    QString m_path;
    QString m_cwd;
};

// The first post loads libcurl, once for the process: this is the only case here.
TEST(CurlLoadingTest, ThePostUsesTheLibcurlBesideItsDllNotOnePlantedOnPathOrInTheWorkingFolder)
{
    QTemporaryDir planted;
    ASSERT_TRUE(planted.isValid());
    const QString stub = QCoreApplication::applicationDirPath() + S("/planted/planted-curl.dll");
    ASSERT_TRUE(QFileInfo::exists(stub)) << stub.toStdString();
    // Every name a Windows build of libcurl goes by.
    for (const char* name : {"libcurl.dll", "libcurl-4.dll", "libcurl-x64.dll", "libcurl-d.dll"})
        ASSERT_TRUE(QFile::copy(stub, planted.filePath(S(name)))) << name;

    LoopbackServer server([](const httplib::Request&, httplib::Response& res) {
        res.status = 204;
        res.set_header("Connection", "close");
    });
    const QByteArray content(70000, 'p');
    {
        const PlantedSurroundings surroundings(planted.path());
        CurlStoragePost post;
        QSignalSpy finished(&post, &StoragePost::finished);
        StoragePost::Form form;
        form.url = QUrl(server.Url(S("/bucket")));
        form.fields = {{"key", "objects/planted"}};
        form.fileName = "part.bin";
        form.fileSize = content.size();
        auto source = std::make_unique<QBuffer>();
        source->setData(content);
        source->open(QIODevice::ReadOnly);
        post.Start(form, std::move(source), Scaled(10000));
        ASSERT_TRUE(finished.count() > 0 || finished.wait(Scaled(20000)));
        EXPECT_EQ(post.FailureKind(), StoragePost::Failure::None) << post.ErrorText().toStdString();
        EXPECT_EQ(post.Status(), 204);
    }
    EXPECT_EQ(server.Requests().size(), 1u);

    const std::string plantedFolder = NativeFolder(planted.path());
    const std::string ownFolder = NativeFolder(QCoreApplication::applicationDirPath());
    bool shipped = false;
    for (const QString& module : LoadedModules()) {
        const QFileInfo info(module);
        const std::string folder = NativeFolder(info.absolutePath());
        EXPECT_NE(folder, plantedFolder) << "loaded the planted " << module.toStdString();
        shipped = shipped || (folder == ownFolder && info.fileName().toLower().startsWith(S("libcurl")));
    }
    EXPECT_TRUE(shipped) << "no libcurl from " << ownFolder;
}

} // namespace
} // namespace zentorq::test
