#include "app/desktop_entries.h"

#include "app/desktop_entry.h"
#include "support/child_runs.h"
#include "support/fake_programs.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace velumo {
namespace {

namespace fs = std::filesystem;
using test::FakePrograms;
using test::readFile;
using test::TempDir;

const std::string kCaption = "Velumo一键传输";
const std::string kKey = "velumo";

bool executable(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

void replaceAll(const fs::path& p, const std::string& from, const std::string& to) {
    std::string text = readFile(p);
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    std::ofstream(p, std::ios::trunc) << text;
}

// A home and a system root in a temporary folder; the module's path holds a
// space so that every writer has to quote it.
class Entries : public ::testing::Test {
protected:
    Entries() : fakes(dir.path() / "fakebin") {
        tools.searchPath = fakes.folder().string();
        fs::create_directories(dir.path() / "opt/Velumo App");
    }
    EntryPlaces user() const {
        EntryPlaces p;
        p.dataHome = dir.str() + "/home/.local/share";
        p.configHome = dir.str() + "/home/.config";
        p.sharedDataHome = dir.str() + "/root/usr/share";
        p.sharedConfigHome = dir.str() + "/root/etc/xdg";
        return p;
    }
    EntryPlaces system() const { return systemEntryPlaces(dir.str() + "/root"); }
    DesktopEntries userReg() const { return DesktopEntries(user(), tools); }
    DesktopEntries systemReg() const { return DesktopEntries(system(), tools); }
    fs::path home(const std::string& rel) const { return dir.path() / "home" / rel; }

    TempDir dir;
    FakePrograms fakes;
    ExternalTools tools;
    std::string module = dir.str() + "/opt/Velumo App/velumo";
};

struct ExpectedFile {
    const char* path;  // below the home folder
    bool executable;
    std::vector<std::string> lines;  // lines the file must hold; "@" stands for the quoted module path
};

std::vector<ExpectedFile> expectedUserFiles() {
    const std::string script = "exec '@' \"$@\"";
    const std::string exec = "Exec=\"@\" %F";
    return {
        {".local/share/nautilus/scripts/Velumo一键传输", true, {"#!/bin/sh", script}},
        {".config/caja/scripts/Velumo一键传输", true, {"#!/bin/sh", script}},
        {".local/share/nemo/actions/velumo.nemo_action", false, {"[Nemo Action]", "Name=" + kCaption, exec, "Selection=notnone", "Extensions=any;"}},
        {".local/share/kio/servicemenus/velumo.desktop", true, {"Type=Service", "MimeType=all/all;", "Actions=send-velumo;", "[Desktop Action send-velumo]", "Name=" + kCaption, exec}},
        {".local/share/Thunar/sendto/velumo.desktop", false, {"Type=Application", "Name=" + kCaption, exec}},
        {".local/share/applications/velumo.desktop", false, {"Type=Application", "Name=" + kCaption, exec, "Icon=velumo"}},
    };
}

bool hasLine(const std::string& text, const std::string& line) {
    return ("\n" + text + "\n").find("\n" + line + "\n") != std::string::npos;
}

TEST_F(Entries, InstallWritesEveryEntryAndRemoveDeletesThem) {
    fakes.add("update-desktop-database", "exit 0");
    DesktopEntries reg = userReg();
    EXPECT_FALSE(reg.testMenu(module, kCaption, kKey));
    ASSERT_TRUE(reg.installMenu(module, false, kCaption, kKey));
    for (const ExpectedFile& f : expectedUserFiles()) {
        SCOPED_TRACE(f.path);
        const fs::path p = home(f.path);
        ASSERT_TRUE(fs::is_regular_file(p));
        EXPECT_EQ(executable(p), f.executable);
        const std::string text = readFile(p);
        for (std::string line : f.lines) {
            if (const std::size_t at = line.find('@'); at != std::string::npos)
                line.replace(at, 1, module);
            EXPECT_TRUE(hasLine(text, line)) << line << "\nin:\n"
                                             << text;
        }
    }
    EXPECT_TRUE(reg.testMenu(module, kCaption, kKey));
    // The MIME cache of the applications folder follows the entry.
    const std::string apps = home(".local/share/applications").string();
    EXPECT_EQ(fakes.calls("update-desktop-database"), (std::vector<std::vector<std::string>>{{apps}}));

    EXPECT_TRUE(reg.installMenu(module, true, kCaption, kKey));
    for (const ExpectedFile& f : expectedUserFiles())
        EXPECT_FALSE(fs::exists(home(f.path))) << f.path;
    EXPECT_FALSE(reg.testMenu(module, kCaption, kKey));
    EXPECT_EQ(fakes.calls("update-desktop-database").size(), 2u);
    // Nothing left to remove is a failure: the caller then tries elevated.
    EXPECT_FALSE(reg.installMenu(module, true, kCaption, kKey));
}

TEST_F(Entries, OneEntryMissingOrWrongMakesTheWholeMenuNotInstalled) {
    DesktopEntries reg = userReg();
    ASSERT_TRUE(reg.installMenu(module, false, kCaption, kKey));
    const std::vector<MenuEntryFile> files = reg.menuFiles(kCaption, kKey);
    ASSERT_EQ(files.size(), expectedUserFiles().size());
    using Breakage = void (*)(const MenuEntryFile&, const std::string& module);
    const std::pair<const char*, Breakage> breakages[] = {
        {"deleted", [](const MenuEntryFile& f, const std::string&) { fs::remove(f.path); }},
        // Another program whose path starts like ours.
        {"names another path",
         [](const MenuEntryFile& f, const std::string& m) { replaceAll(f.path, m, m + "-other"); }},
        {"another caption", [](const MenuEntryFile& f, const std::string&) {
             replaceAll(f.path, "Name=" + kCaption, "Name=Something else");
         }},
        {"lost its executable bit", [](const MenuEntryFile& f, const std::string&) {
             ::chmod(f.path.c_str(), f.executable ? 0644 : 0600);
         }},
    };
    for (const auto& [what, breakIt] : breakages) {
        for (const MenuEntryFile& f : files) {
            SCOPED_TRACE(std::string(what) + ": " + f.path);
            breakIt(f, module);
            const bool stillValid = (std::string(what) == "another caption" && f.path.find("/scripts/") != std::string::npos) ||
                                    (std::string(what) == "lost its executable bit" && !f.executable);
            EXPECT_EQ(reg.testMenu(module, kCaption, kKey), stillValid);
            EXPECT_TRUE(reg.installMenu(module, false, kCaption, kKey));
            EXPECT_TRUE(reg.testMenu(module, kCaption, kKey));
            EXPECT_EQ(executable(f.path), f.executable);
        }
    }
}

// The application entry and the Thunar entry are ordinary application
// entries: they must pass the desktop's own checker, and the application
// entry must claim no file type (it would become the opener of folders).
TEST_F(Entries, ApplicationEntriesAreValidAndClaimNoFileType) {
    DesktopEntries reg = userReg();
    ASSERT_TRUE(reg.installMenu(module, false, kCaption, kKey));
    for (const char* rel : {".local/share/applications/velumo.desktop", ".local/share/Thunar/sendto/velumo.desktop"}) {
        SCOPED_TRACE(rel);
        const std::string path = home(rel).string();
        EXPECT_EQ(KeyFile(readFile(path)).raw("Desktop Entry", "MimeType"), std::nullopt);
        const test::ChildRun check = test::runProgram({"/usr/bin/desktop-file-validate", path});
        EXPECT_EQ(check.exitCode, 0) << check.output;
        EXPECT_EQ(check.output, "");
    }
}

TEST_F(Entries, InstallingWhatIsInstalledWritesNothing) {
    DesktopEntries reg = userReg();
    ASSERT_TRUE(reg.installMenu(module, false, kCaption, kKey));
    const fs::path app = home(".local/share/applications/velumo.desktop");
    std::ofstream(app, std::ios::app) << "# kept\n";
    EXPECT_TRUE(reg.installMenu(module, false, kCaption, kKey));
    EXPECT_TRUE(hasLine(readFile(app), "# kept"));
}

TEST_F(Entries, ModulePathWithQuotesAndShellCharactersStaysOneArgument) {
    const std::string odd = dir.str() + "/opt/it's \"odd\" $HOME `x` 100%\\/velumo";
    DesktopEntries reg = userReg();
    ASSERT_TRUE(reg.installMenu(odd, false, kCaption, kKey));
    EXPECT_TRUE(reg.testMenu(odd, kCaption, kKey));
    const std::string text = readFile(home(".local/share/applications/velumo.desktop"));
    const std::string expected = "Exec=\"" + dir.str() +
                                 "/opt/it's \\\\\"odd\\\\\" \\\\$HOME \\\\`x\\\\` 100%%\\\\\\\\/velumo\" %F";
    EXPECT_TRUE(hasLine(text, expected)) << text;
    EXPECT_EQ(parseExecValue(*KeyFile(text).raw("Desktop Entry", "Exec")),
              (std::vector<std::string>{odd, "%F"}));
}

TEST_F(Entries, ModulePathWithANewlineIsRefused) {
    DesktopEntries reg = userReg();
    EXPECT_FALSE(reg.installMenu(dir.str() + "/opt/a\nb", false, kCaption, kKey));
    EXPECT_FALSE(reg.setAutostart({dir.str() + "/opt/a\nb", "-h"}, true, kKey));
}

// The script as Nautilus and Caja run it: in the folder shown, with names
// relative to it as arguments, or with the paths in their variables.
TEST_F(Entries, ScriptHandsTheSelectionOverAsAbsolutePaths) {
    const std::string received = dir.str() + "/received";
    const std::string fakeModule = dir.str() + "/opt/it's here/velumo";
    fs::create_directories(dir.path() / "opt/it's here");
    std::ofstream(fakeModule) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                                     test::shQuote(received) + "\n";
    ::chmod(fakeModule.c_str(), 0755);
    ASSERT_TRUE(userReg().installMenu(fakeModule, false, kCaption, kKey));
    const fs::path shown = dir.path() / "shown folder";
    fs::create_directories(shown);
    const std::string marker = dir.str() + "/pwned";
    const std::string evil = "$(touch " + marker + ")";

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string expected;
    };
    const Case cases[] = {
        {"relative names", {"a b.txt", "-rfire", evil}, {}, shown.string() + "/a b.txt\n" + shown.string() + "/-rfire\n" + shown.string() + "/" + evil + "\n"},
        {"absolute names", {"/x/y z"}, {}, "/x/y z\n"},
        {"nautilus variable", {"ignored"}, {"NAUTILUS_SCRIPT_SELECTED_FILE_PATHS=/p/a b\n/p/" + evil + "\n"}, "/p/a b\n/p/" + evil + "\n"},
        {"caja variable", {}, {"CAJA_SCRIPT_SELECTED_FILE_PATHS=/c/\\d\n"}, "/c/\\d\n"},
    };
    for (const char* script : {".local/share/nautilus/scripts/", ".config/caja/scripts/"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(script) + ": " + c.what);
            fs::remove(received);
            std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh",
                                             shown.string(), home(script + kCaption).string()};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            const test::ChildRun run = test::runProgram(argv, c.env, 10000);
            EXPECT_EQ(run.exitCode, 0) << run.output;
            EXPECT_EQ(readFile(received), c.expected);
            EXPECT_FALSE(fs::exists(marker));
        }
    }
}

TEST_F(Entries, SystemWideEntriesAndTheUserEntriesThatHideThem) {
    DesktopEntries sys = systemReg();
    ASSERT_TRUE(sys.installMenu(module, false, kCaption, kKey));
    // The file managers' script folders exist only per user.
    EXPECT_FALSE(fs::exists(dir.path() / "root/usr/share/nautilus"));
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "root/usr/share/nemo/actions/velumo.nemo_action"));
    EXPECT_TRUE(executable(dir.path() / "root/usr/share/kio/servicemenus/velumo.desktop"));
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "root/usr/share/Thunar/sendto/velumo.desktop"));
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "root/usr/share/applications/velumo.desktop"));
    EXPECT_TRUE(sys.testMenu(module, kCaption, kKey));

    // The user sees the all-users files where no own file of the name is.
    DesktopEntries reg = userReg();
    EXPECT_FALSE(reg.testMenu(module, kCaption, kKey));  // no scripts yet
    ASSERT_TRUE(reg.installMenu(module, false, kCaption, kKey));
    fs::remove(home(".local/share/nemo/actions/velumo.nemo_action"));
    EXPECT_TRUE(reg.testMenu(module, kCaption, kKey));
    replaceAll(dir.path() / "root/usr/share/nemo/actions/velumo.nemo_action", module, "/usr/bin/other");
    EXPECT_FALSE(reg.testMenu(module, kCaption, kKey));
    // A user file of the name hides the all-users file, right or wrong.
    replaceAll(home(".local/share/applications/velumo.desktop"), module, "/usr/bin/other");
    ASSERT_TRUE(reg.installMenu(module, false, kCaption, kKey));
    EXPECT_TRUE(reg.testMenu(module, kCaption, kKey));

    EXPECT_TRUE(sys.installMenu(module, true, kCaption, kKey));
    EXPECT_FALSE(fs::exists(dir.path() / "root/usr/share/applications/velumo.desktop"));
}

TEST_F(Entries, InstallFailsWhenAFolderCannotBeMade) {
    dir.write("home/.local/share/kio", "a file where a folder belongs");
    DesktopEntries reg = userReg();
    EXPECT_FALSE(reg.installMenu(module, false, kCaption, kKey));
    EXPECT_FALSE(reg.testMenu(module, kCaption, kKey));
}

const fs::path kAutostartFile = "home/.config/autostart/velumo.desktop";

TEST_F(Entries, AutostartSetTestAndRemove) {
    DesktopEntries reg = userReg();
    EXPECT_FALSE(reg.testAutostart(module, kKey));
    ASSERT_TRUE(reg.setAutostart({module, "-h"}, true, kKey));
    const fs::path file = dir.path() / kAutostartFile;
    EXPECT_EQ(reg.autostartPath(kKey), file.string());
    const std::string text = readFile(file);
    EXPECT_TRUE(hasLine(text, "[Desktop Entry]")) << text;
    EXPECT_TRUE(hasLine(text, "Type=Application")) << text;
    EXPECT_TRUE(hasLine(text, "Exec=\"" + module + "\" -h")) << text;
    EXPECT_TRUE(reg.testAutostart(module, kKey));
    EXPECT_FALSE(reg.testAutostart(module + "-other", kKey));
    EXPECT_FALSE(reg.testAutostart(dir.str() + "/opt/Velumo", kKey));

    // The same command again writes nothing; another one is stored.
    std::ofstream(file, std::ios::app) << "# kept\n";
    EXPECT_TRUE(reg.setAutostart({module, "-h"}, true, kKey));
    EXPECT_TRUE(hasLine(readFile(file), "# kept"));
    EXPECT_TRUE(reg.setAutostart({module, "-h", "extra"}, true, kKey));
    EXPECT_FALSE(hasLine(readFile(file), "# kept"));

    EXPECT_TRUE(reg.setAutostart({module, "-h"}, false, kKey));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(reg.testAutostart(module, kKey));
    EXPECT_FALSE(reg.setAutostart({module, "-h"}, false, kKey));
}

TEST_F(Entries, AutostartEntriesWrittenByOthers) {
    const std::string head = "[Desktop Entry]\nType=Application\nName=velumo\n";
    struct Case {
        const char* what;
        std::string body;
        bool set;
    };
    const Case cases[] = {
        {"other arguments", "Exec=" + *execValue({module, "--tray", "-x"}), true},
        {"another program", "Exec=/usr/bin/other " + *execValue({module}), false},
        {"hidden", "Exec=" + *execValue({module, "-h"}) + "\nHidden=true", false},
        {"switched off in GNOME", "Exec=" + *execValue({module, "-h"}) + "\nX-GNOME-Autostart-enabled=false", false},
        {"no Exec", "Comment=x", false},
        {"broken quoting", "Exec=\"" + module, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dir.write(kAutostartFile.string(), head + c.body + "\n");
        EXPECT_EQ(userReg().testAutostart(module, kKey), c.set);
    }
}

TEST_F(Entries, AutostartOfAllUsersIsHiddenByAUserCopy) {
    ASSERT_TRUE(systemReg().setAutostart({module, "-h"}, true, kKey));
    const fs::path shared = dir.path() / "root/etc/xdg/autostart/velumo.desktop";
    EXPECT_TRUE(hasLine(readFile(shared), "Exec=\"" + module + "\" -h"));
    DesktopEntries reg = userReg();
    EXPECT_TRUE(reg.testAutostart(module, kKey));

    ASSERT_TRUE(reg.setAutostart({module, "-h"}, false, kKey));
    EXPECT_TRUE(fs::exists(shared));
    EXPECT_TRUE(hasLine(readFile(dir.path() / kAutostartFile), "Hidden=true"));
    EXPECT_FALSE(reg.testAutostart(module, kKey));

    ASSERT_TRUE(reg.setAutostart({module, "-h"}, true, kKey));
    EXPECT_TRUE(reg.testAutostart(module, kKey));

    EXPECT_TRUE(systemReg().setAutostart({module, "-h"}, false, kKey));
    EXPECT_FALSE(fs::exists(shared));
}

}  // namespace
}  // namespace velumo
