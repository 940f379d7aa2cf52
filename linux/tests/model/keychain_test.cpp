// test-label: unit
#include "model/keychain.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quelt::model::keychain {
namespace {

using F = Family;

TEST(KeychainFamily, OfIdKnowsExactIdentifiersOnly) {
  struct Case {
    const char* id;
    std::optional<Family> family;
  };
  const Case cases[] = {
      {"arch", F::Arch},         {"artix", F::Arch},
      {"garuda", F::Arch},       {"manjaro", F::Arch},
      {"endeavouros", F::Arch},  {"debian", F::Debian},
      {"ubuntu", F::Debian},     {"raspbian", F::Debian},
      {"linuxmint", F::Debian},  {"elementary", F::Debian},
      {"pop", F::Debian},        {"fedora", F::Fedora},
      {"rhel", F::Fedora},       {"rocky", F::Fedora},
      {"centos", F::Fedora},     {"nobara", F::Fedora},
      {"almalinux", F::Fedora},  {"Ubuntu", std::nullopt},
      {"ubuntu ", std::nullopt}, {"neon", std::nullopt},
      {"", std::nullopt},        {"debian-like", std::nullopt},
      {"popos", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Family::of_id(c.id), c.family) << c.id;
}

TEST(KeychainFamily, HeadingsAndCommands) {
  EXPECT_EQ(F(F::Arch).heading(), "Arch Linux, Manjaro, EndeavourOS");
  EXPECT_EQ(F(F::Arch).command(), "sudo pacman -S gnome-keyring");
  EXPECT_EQ(F(F::Debian).heading(), "Debian, Ubuntu, Linux Mint");
  EXPECT_EQ(F(F::Debian).command(), "sudo apt install gnome-keyring");
  EXPECT_EQ(F(F::Fedora).heading(), "Fedora");
  EXPECT_EQ(F(F::Fedora).command(), "sudo dnf install gnome-keyring");
}

TEST(KeychainDetect, ReadsIdThenIdLike) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<Family> family;
  };
  const Case cases[] = {
      {"ubuntu", "NAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\n", F::Debian},
      {"unknown id, id_like decides", "ID=neon\nID_LIKE=\"ubuntu debian\"\n", F::Debian},
      {"arch without id_like", "NAME=\"Arch Linux\"\nID=arch\n", F::Arch},
      {"double quotes", "ID=\"fedora\"\n", F::Fedora},
      {"single quotes", "ID='rocky'\n", F::Fedora},
      {"upper case lowered", "ID=\"Manjaro\"\n", F::Arch},
      {"crlf lines", "NAME=Debian\r\nID=debian\r\nVERSION_ID=12\r\n", F::Debian},
      {"indented line", "   ID=pop   \n", F::Debian},
      {"second id line ignored", "ID=neon\nID=ubuntu\n", std::nullopt},
      {"second id line ignored, id_like decides", "ID=neon\nID=arch\nID_LIKE=\"rhel centos fedora\"\n",
       F::Fedora},
      {"id_like first known word", "ID=zorin\nID_LIKE=\"foo   ubuntu\tarch\"\n", F::Debian},
      {"id_like unknown words", "ID=gentoo\nID_LIKE=\"funtoo\"\n", std::nullopt},
      {"no id at all", "NAME=Something\nVERSION=1\n", std::nullopt},
      {"empty text", "", std::nullopt},
      {"key only as prefix", "IDX=arch\nID_LIKEX=debian\n", std::nullopt},
      {"id_like before id", "ID_LIKE=arch\nID=fedora\n", F::Fedora},
  };
  for (const auto& c : cases) EXPECT_EQ(detect(c.text), c.family) << c.name;
}

TEST(KeychainHelpText, DetectedFamilyFirstOthersInOrder) {
  struct Case {
    std::optional<std::string> text;
    std::vector<Family> families;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {F::Arch, F::Debian, F::Fedora}},
      {"ID=ubuntu\n", {F::Debian, F::Arch, F::Fedora}},
      {"ID=neon\nID_LIKE=\"ubuntu debian\"\n", {F::Debian, F::Arch, F::Fedora}},
      {"ID=arch\n", {F::Arch, F::Debian, F::Fedora}},
      {"ID=fedora\n", {F::Fedora, F::Arch, F::Debian}},
      {"ID=gentoo\n", {F::Arch, F::Debian, F::Fedora}},
      {"", {F::Arch, F::Debian, F::Fedora}},
  };
  for (const auto& c : cases) EXPECT_EQ(help(c.text).families, c.families) << c.text.value_or("(none)");

  auto h = help(std::nullopt);
  EXPECT_EQ(h.title, "Rester connecté");
  EXPECT_EQ(
      h.intro,
      "Quelt Desktop garde votre session dans le trousseau du système, chiffrée. Votre bureau n'en a pas : "
      "installez gnome-keyring (ou KWallet sous KDE) avec la commande de votre distribution.");
  EXPECT_EQ(
      h.restart,
      "Puis fermez votre session, rouvrez-la et relancez Quelt Desktop. Sous sway ou i3, si le trousseau "
      "ne démarre pas seul, ajoutez cette ligne à votre configuration :");
  EXPECT_EQ(h.daemon_line, "exec gnome-keyring-daemon --start --components=secrets");
  EXPECT_EQ(h.gpg_heading, "Avec votre clé GPG (YubiKey…), sous Arch");
  EXPECT_EQ(h.gpg_text,
            "pass-secret-service sert de trousseau à partir de pass : la session est chiffrée pour votre clé "
            "GPG, et gpg-agent la déverrouille. Remplacez <votre-clé> par l'identifiant de votre clé.");
  EXPECT_EQ(h.gpg_install, "yay -S pass-secret-service-bin");
  EXPECT_EQ(h.gpg_init, "pass init <votre-clé>");
}

TEST(KeychainPlatform, OneLineOfThisComputer) {
  using O = std::optional<std::string>;
  struct Case {
    O text;
    O desktops;
    O session;
    const char* line;
  };
  const Case cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n", "ubuntu:GNOME", "wayland",
       "Linux, Debian GNU/Linux 12 (bookworm), ubuntu/GNOME (wayland)"},
      {std::nullopt, std::nullopt, std::nullopt, "Linux, bureau inconnu"},
      {std::nullopt, "KDE", "", "Linux, KDE"},
      {std::nullopt, "", "x11", "Linux, bureau inconnu (x11)"},
      {"PRETTY_NAME=\"\"\n", "sway", "wayland", "Linux, sway (wayland)"},
      {"PRETTY_NAME='Arch Linux'\r\nPRETTY_NAME=\"Other\"\r\n", "a:b:c", std::nullopt,
       "Linux, Arch Linux, a/b/c"},
      {"  PRETTY_NAME=Fedora Linux 40  \n", "GNOME", "wayland", "Linux, Fedora Linux 40, GNOME (wayland)"},
      {"NAME=x\n", "Hyprland", "wayland", "Linux, Hyprland (wayland)"},
      // Shown as written: nothing in a value is read further.
      {"PRETTY_NAME=\"A & <b>\"\n", "X<&>", "t&t", "Linux, A & <b>, X<&> (t&t)"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform(c.text, c.desktops, c.session), c.line);
}

TEST(KeychainCard, EqualFieldByField) {
  Card a{"Le trousseau est verrouillé", std::nullopt};
  EXPECT_EQ(a, (Card{"Le trousseau est verrouillé", std::nullopt}));
  EXPECT_NE(a, (Card{"Le trousseau est verrouillé", std::string()}));
  EXPECT_NE(a, (Card{"Autre", std::nullopt}));
  EXPECT_EQ(static_cast<int>(Fix::Unlock), 0);
  EXPECT_EQ(static_cast<int>(Fix::Create), 1);
}

}  // namespace
}  // namespace quelt::model::keychain
