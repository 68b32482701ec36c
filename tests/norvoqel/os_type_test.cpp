/*
 * Maps operating system texts to transit images through transvm_img_of and compares the full image
 * name. The table covers known systems, partial matches and texts that fall back to the CentOS 7.9
 * image.
 */
#include "norvoqel/os_type.h"

#include <gtest/gtest.h>

#include <utility>

namespace norvoqel {
namespace {

TEST(TransitImage, EachOsTypeGetsTheImageOfTheFirstRowThatItContains) {
  // Several systems share an image: centos-6.10 and redhat-6.9 both give CentOS 6.8. A match may
  // be just part of the text, so centos-69 still counts as centos-6, and xubuntu-20.04 as
  // ubuntu-20.04. As the first match decides, the order of the rows searched matters.
  const std::pair<std::string, std::string> cases[] = {
      {"centos-6.10", "tiv#CentOS#6.8#AMD64"},
      {"redhat-6.9", "tiv#CentOS#6.8#AMD64"},
      {"centos-7", "tiv#CentOS#7.9#AMD64"},
      {"redhat-7.9", "tiv#CentOS#7.9#AMD64"},
      {"centos-8.5", "tiv#CentOS#8.4#AMD64"},
      {"rocky-8.8", "tiv#CentOS#8.4#AMD64"},
      {"redhat-8.4", "tiv#CentOS#8.4#AMD64"},
      {"almalinux-8.6", "tiv#CentOS#8.4#AMD64"},
      {"centos-9", "tiv#Rocky Linux#9.4#AMD64"},
      {"rocky-9.2", "tiv#Rocky Linux#9.4#AMD64"},
      {"redhat-9.1", "tiv#Rocky Linux#9.4#AMD64"},
      {"almalinux-9.3", "tiv#Rocky Linux#9.4#AMD64"},
      {"openeuler-22.03", "tiv#CentOS#8.4#AMD64"},
      {"ubuntu-16.04", "tiv#Ubuntu#16.04 LTS#AMD64"},
      {"ubuntu-18.04", "tiv#Ubuntu#18.04 LTS#AMD64"},
      {"ubuntu-20.04", "tiv#Ubuntu#20.04 LTS#AMD64"},
      {"ubuntu-22.04", "tiv#Ubuntu#22.04 LTS#AMD64"},
      {"ubuntu-24.04", "tiv#Ubuntu#24.04 LTS#AMD64"},
      {"debian-9", "tiv#Ubuntu#16.04 LTS#AMD64"},
      {"debian-10", "tiv#Ubuntu#18.04 LTS#AMD64"},
      {"debian-11.6", "tiv#Ubuntu#20.04 LTS#AMD64"},
      {"debian-12", "tiv#Ubuntu#22.04 LTS#AMD64"},
      {"opensuse-15.4", "tiv#OpenSUSE#15.2#AMD64"},
      // Containment, not equality: the first row that matches anywhere wins.
      {"centos-69", "tiv#CentOS#6.8#AMD64"},
      {"xubuntu-20.04", "tiv#Ubuntu#20.04 LTS#AMD64"},
      // Everything else gets the default image.
      {"ubuntu-23.10", "tiv#CentOS#7.9#AMD64"},
      {"debian-8", "tiv#CentOS#7.9#AMD64"},
      {"openeuler-20.03", "tiv#CentOS#7.9#AMD64"},
      {"opensuse-12.3", "tiv#CentOS#7.9#AMD64"},
      {"fedora-38", "tiv#CentOS#7.9#AMD64"},
      {"kylin-", "tiv#CentOS#7.9#AMD64"},
      {"-7", "tiv#CentOS#7.9#AMD64"},
      {"", "tiv#CentOS#7.9#AMD64"},
  };
  // The input text is added to a failure because many cases expect the same image, which alone
  // would not show the failing one.
  for (const auto& [os_type, image] : cases) EXPECT_EQ(image, transvm_img_of(os_type)) << os_type;
}

}  // namespace
}  // namespace norvoqel
