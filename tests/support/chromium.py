"""Headless Chromium for tests: a fake microphone and camera granted without asking,
WebRTC on loopback, and a fresh profile. The profile folder lives as long as the driver."""
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

BASE_FLAGS = (
    "--headless=new",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-dev-shm-usage",
    "--use-fake-ui-for-media-stream",
    "--use-fake-device-for-media-stream",
    "--allow-loopback-in-peer-connection",
)


def start(extra_flags=()):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in BASE_FLAGS + tuple(extra_flags):
        options.add_argument(flag)
    profile = tempfile.TemporaryDirectory()
    options.add_argument("--user-data-dir=" + profile.name)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.profile_dir = profile  # removed with the driver
    return driver
