// Telling by a file's or folder's owner and DACL whether only the PC's
// administrators could have put it there or may change it: the folder a DLL's
// imports may come from, and a key file a set-up is to take for the server's
// key. The rules over descriptors written as SDDL, as Windows keeps them; and
// the facility over real files, as far as Wine keeps rights.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>

#include <gtest/gtest.h>

#include "acl_check.hpp"
#include "files.hpp"
#include "tempdir.hpp"
#include "trusted_rights.hpp"

namespace {

using sv::test::TempDir;

// A security descriptor from SDDL, freed at the end.
class Descriptor {
public:
    explicit Descriptor(const wchar_t* sddl) {
        ok_ = ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd_, nullptr) != 0;
        BOOL present = FALSE, defaulted = FALSE;
        if (ok_) {
            ::GetSecurityDescriptorOwner(sd_, &owner_, &defaulted);
            ::GetSecurityDescriptorDacl(sd_, &present, &dacl_, &defaulted);
            present_ = present != 0;
        }
    }
    ~Descriptor() {
        if (sd_) ::LocalFree(sd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    explicit operator bool() const { return ok_; }
    PSID owner() const { return owner_; }
    PACL dacl() const { return dacl_; }
    bool present() const { return present_; }

private:
    PSECURITY_DESCRIPTOR sd_ = nullptr;
    PSID owner_ = nullptr;
    PACL dacl_ = nullptr;
    bool present_ = false;
    bool ok_ = false;
};

// The installer's own rights on the installation folder, and variations of
// them that let someone else add, replace or delete what is in it.
struct FolderCase {
    const char* name;
    const wchar_t* what;
    const wchar_t* sddl;
    bool admin_only;
};
class FolderRights : public testing::TestWithParam<FolderCase> {};

TEST_P(FolderRights, OnlyAdministratorsChangeAFolderWhenNoOneElseMayAddOrRemoveAnything) {
    const FolderCase& c = GetParam();
    SCOPED_TRACE(sv::test::utf8_of(std::filesystem::path(c.what)));
    Descriptor d(c.sddl);
    ASSERT_TRUE(d);
    EXPECT_EQ(sv::platform::win::only_administrators_change(d.owner(), d.dacl(), d.present()), c.admin_only);
}

INSTANTIATE_TEST_SUITE_P(
    WinRights, FolderRights,
    testing::Values(
        FolderCase{"TheInstallationFolder", L"the installation folder's rights",
                   L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", true},
        FolderCase{"OwnedBySystemTrustedInstallerFull", L"owned by SYSTEM, TrustedInstaller's full control",
                   L"O:SYD:P(A;OICI;FA;;;SY)(A;;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)",
                   true},
        FolderCase{"OwnedByTrustedInstaller", L"owned by TrustedInstaller",
                   L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464D:P(A;OICI;FA;;;SY)", true},
        FolderCase{"CreatorOwnerButNobodyElseCreates", L"what creators make is theirs, but nobody else may create",
                   L"O:BAD:P(A;OICI;FA;;;BA)(A;OICIIO;FA;;;CO)(A;;0x1200a9;;;BU)", true},
        FolderCase{"EveryoneDeniedEverything", L"a denial of everything to Everyone",
                   L"O:BAD:P(D;;FA;;;WD)(A;;FA;;;BA)", true},
        FolderCase{"OwnerRightsOfAdministratorsFolder", L"OWNER RIGHTS of an administrators' folder",
                   L"O:BAD:P(A;;FA;;;BA)(A;;FA;;;OW)", true},
        FolderCase{"UsersMayAddFiles", L"Users may add files (the layout of earlier versions)",
                   L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200af;;;BU)", false},
        FolderCase{"AuthenticatedUsersMayAddFolders", L"Authenticated Users may add folders",
                   L"O:BAD:P(A;;FA;;;BA)(A;;0x100004;;;AU)", false},
        FolderCase{"EveryoneMayDeleteContents", L"Everyone may delete what is in it",
                   L"O:BAD:P(A;;FA;;;BA)(A;;0x100040;;;WD)", false},
        FolderCase{"AUserMayChangeItsRights", L"a user may change its rights",
                   L"O:BAD:P(A;;FA;;;BA)(A;;WD;;;S-1-5-21-1-2-3-1001)", false},
        FolderCase{"UsersGenericWrite", L"Users' generic write", L"O:BAD:P(A;;FA;;;BA)(A;;GW;;;BU)", false},
        FolderCase{"OwnedByAUser", L"owned by a user, who may always change its rights",
                   L"O:S-1-5-21-1-2-3-1001D:P(A;;FA;;;BA)", false},
        FolderCase{"OwnedByUsers", L"owned by Users", L"O:BUD:P(A;;FA;;;BA)", false}),
    [](const testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

TEST(WinRights, AFolderWithoutADaclIsEveryones) {
    // No DACL at all lets everyone do anything (Wine reads "NO_ACCESS_CONTROL" as an empty one).
    Descriptor admins(L"O:BAD:P(A;;FA;;;BA)");
    EXPECT_FALSE(sv::platform::win::only_administrators_change(admins.owner(), nullptr, true));
    EXPECT_FALSE(sv::platform::win::only_administrators_change(admins.owner(), nullptr, false));
}

struct KeyCase {
    const char* name;
    const wchar_t* what;
    const wchar_t* sddl;
    sv::platform::win::SecretRights want;
};
class KeyRights : public testing::TestWithParam<KeyCase> {};

// The user who runs the set-up, an administrator.
constexpr const wchar_t* ME = L"S-1-5-21-1-2-3-500";

TEST_P(KeyRights, AKeyIsTheAdministratorsWhenTheyAloneOwnItAndMayGetIn) {
    const KeyCase& c = GetParam();
    SCOPED_TRACE(sv::test::utf8_of(std::filesystem::path(c.what)));
    PSID me = nullptr;
    ASSERT_TRUE(::ConvertStringSidToSidW(ME, &me));
    Descriptor d(c.sddl);
    ASSERT_TRUE(d);
    EXPECT_EQ(static_cast<int>(sv::platform::win::secret_rights(d.owner(), d.dacl(), d.present(), me)),
              static_cast<int>(c.want));
    ::LocalFree(me);
}

using R = sv::platform::win::SecretRights;
INSTANTIATE_TEST_SUITE_P(
    WinRights, KeyRights,
    testing::Values(
        KeyCase{"AsTheSetUpWritesIt", L"as the set-up writes it", L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)", R::kept},
        KeyCase{"AnAdministratorsByHand", L"as an administrator's set-up by hand",
                L"O:S-1-5-21-1-2-3-500D:P(A;;FA;;;SY)(A;;FA;;;S-1-5-21-1-2-3-500)", R::kept},
        KeyCase{"InheritedFromTheSecretsFolder", L"inherited from the secrets folder",
                L"O:SYD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)", R::kept},
        KeyCase{"OwnedByAnotherUser", L"owned by another user", L"O:S-1-5-21-1-2-3-1001D:P(A;;FA;;;SY)(A;;FA;;;BA)",
                R::foreign_owner},
        KeyCase{"OwnedByUsers", L"owned by Users", L"O:BUD:P(A;;FA;;;SY)(A;;FA;;;BA)", R::foreign_owner},
        KeyCase{"UsersMayRead", L"Users may read it", L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)", R::others_let_in},
        KeyCase{"EveryoneMayReadAttributes", L"Everyone may read its attributes: it is open to them",
                L"O:BAD:P(A;;FA;;;BA)(A;;0x80;;;WD)", R::others_let_in},
        KeyCase{"AnotherUserMayWrite", L"another user may write it",
                L"O:BAD:P(A;;FA;;;BA)(A;;FW;;;S-1-5-21-1-2-3-1001)", R::others_let_in},
        KeyCase{"ADenialDoesNotOpenIt", L"a denial does not open it", L"O:BAD:P(D;;FA;;;WD)(A;;FA;;;BA)", R::kept}),
    [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST(WinRights, AKeyWithoutADaclIsOpenToOthers) {
    PSID me = nullptr;
    ASSERT_TRUE(::ConvertStringSidToSidW(ME, &me));
    Descriptor admins(L"O:BAD:P(A;;FA;;;BA)");
    EXPECT_EQ(sv::platform::win::secret_rights(admins.owner(), nullptr, true, me), R::others_let_in) << "no DACL";
    ::LocalFree(me);
}

// The facility over real files: a key the program wrote is one; a file anyone
// made with the folder's usual rights is not. Wine answers from the Unix mode
// (its owner, SYSTEM, and Everyone for what the others may do), so this holds
// there as on Windows.
TEST(WinRights, AKeyFileMadeAsUsualIsNotTheAdministratorsSecret) {
    TempDir dir;
    const std::string written = dir / "server_private.pem", planted = dir / "planted.pem";
    sv::platform::write_file_atomic(written, "key", sv::platform::FileKind::secret);
    EXPECT_EQ(sv::platform::secret_rights_problem(written), std::nullopt);
    sv::test::write_file(planted, "-----BEGIN PRIVATE KEY-----\r\nplanted\r\n-----END PRIVATE KEY-----\r\n");
    EXPECT_EQ(sv::platform::secret_rights_problem(planted), sv::platform::SecretRightsProblem::others_let_in);
    EXPECT_EQ(sv::platform::secret_rights_problem(dir / "nothing.pem"), sv::platform::SecretRightsProblem::unreadable);
}

}  // namespace
