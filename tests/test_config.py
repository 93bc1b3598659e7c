import math
import os

import httpx
import pytest

from dravina._core.config import Config, resolve
from dravina.exceptions import ConfigurationError

SECRET = "sk-live-7f3a9c"


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    monkeypatch.delenv("DRAVINA_API_KEY", raising=False)
    monkeypatch.delenv("DRAVINA_BASE_URL", raising=False)
    for name in list(os.environ):
        if name.startswith("DRAVINA_"):
            monkeypatch.delenv(name)


def test_defaults():
    config = resolve()
    assert isinstance(config, Config)
    assert config.api_key is None  # allowed: the server refuses with its own error
    assert config.base_url == "https://api.dravina.vn/v1"
    assert (config.max_concurrency, config.deadline, config.max_retries, config.timeout) == (
        4,
        60.0,
        3,
        30.0,
    )
    assert config.transport is None


def test_values_are_kept_and_normalised():
    transport = httpx.MockTransport(lambda request: httpx.Response(200))
    config = resolve(
        api_key=f"  {SECRET} ",
        base_url="http://localhost:8080/api/",
        max_concurrency=10,
        deadline=5,
        max_retries=0,
        timeout=None,
        transport=transport,
    )
    assert config.api_key == SECRET
    assert config.base_url == "http://localhost:8080/api"
    assert config.max_concurrency == 10
    assert config.deadline == 5.0 and type(config.deadline) is float
    assert config.max_retries == 0
    assert config.timeout is None
    assert config.transport is transport


def test_environment(monkeypatch):
    monkeypatch.setenv("DRAVINA_API_KEY", SECRET)
    monkeypatch.setenv("DRAVINA_BASE_URL", "https://staging.example.vn/v2")
    config = resolve()
    assert config.api_key == SECRET
    assert config.base_url == "https://staging.example.vn/v2"
    # A keyword wins; None means "not given".
    assert resolve(api_key="other", base_url="https://x.vn").api_key == "other"
    assert resolve(api_key=None).api_key == SECRET


def test_empty_environment_key_counts_as_unset(monkeypatch):
    monkeypatch.setenv("DRAVINA_API_KEY", "")
    assert resolve().api_key is None


def test_unknown_keyword_is_named():
    with pytest.raises(ConfigurationError) as info:
        resolve(api_kee=SECRET)
    message = str(info.value)
    assert "'api_kee'" in message and "không được hỗ trợ" in message
    assert SECRET not in message


@pytest.mark.parametrize(
    "name, value, phrase",
    [
        ("base_url", b"https://x.vn", "phải là chuỗi"),
        ("base_url", "api.dravina.vn", "http:// hoặc https://"),
        ("base_url", "ftp://api.dravina.vn", "http:// hoặc https://"),
        ("base_url", "https://user:pw@api.dravina.vn", "thông tin đăng nhập"),
        ("base_url", "https://api.dravina.vn/v1?x=1", "truy vấn"),
        ("max_concurrency", 0, "lớn hơn hoặc bằng 1"),
        ("max_concurrency", 2.0, "số nguyên"),
        ("max_concurrency", True, "số nguyên"),
        ("max_concurrency", "4", "kiểu str"),
        ("max_retries", -1, "không âm"),
        ("cache_bytes", -1, "không âm"),
        ("cache_ttl", 0, "số giây dương"),
        ("disk_cache", 1, "True hoặc False"),
        ("disk_cache_path", "  ", "đường dẫn"),
        ("http2", "yes", "True hoặc False"),
        ("deadline", 0, "số giây dương"),
        ("deadline", -1.5, "số giây dương"),
        ("deadline", math.inf, "hữu hạn"),
        ("deadline", math.nan, "số giây dương"),
        ("timeout", "30", "kiểu str"),
        ("timeout", False, "số giây dương"),
        ("cache_size", -1, "không âm"),
        ("transport", httpx.HTTPTransport(), "httpx.AsyncBaseTransport"),
        ("api_key", 12345, "phải là chuỗi"),
        ("api_key", "   ", "không được để trống"),
        ("api_key", "abc\r\nX-Evil: 1", "ký tự không hợp lệ"),
        ("api_key", "khóa", "ký tự không hợp lệ"),
    ],
)
def test_invalid_values_name_the_keyword(name, value, phrase):
    with pytest.raises(ConfigurationError) as info:
        resolve(**{name: value})
    message = str(info.value)
    assert message.startswith(name)
    assert phrase in message


def test_none_means_not_given_except_for_time_limits(monkeypatch):
    monkeypatch.setenv("DRAVINA_MAX_RETRIES", "7")
    monkeypatch.setenv("DRAVINA_DEADLINE", "9")
    config = resolve(max_retries=None, deadline=None, timeout=None)
    assert (config.max_retries, config.deadline, config.timeout) == (7, None, None)
    assert resolve().deadline == 9.0


@pytest.mark.parametrize(
    "variable, text, name, value",
    [
        ("DRAVINA_DEADLINE", "2.5", "deadline", 2.5),
        ("DRAVINA_DEADLINE", "none", "deadline", None),
        ("DRAVINA_TIMEOUT", "7", "timeout", 7.0),
        ("DRAVINA_MAX_RETRIES", "0", "max_retries", 0),
        ("DRAVINA_MAX_CONCURRENCY", "12", "max_concurrency", 12),
        ("DRAVINA_CACHE_TTL", "5", "cache_ttl", 5.0),
        ("DRAVINA_DISK_CACHE", "on", "disk_cache", True),
        ("DRAVINA_DISK_CACHE", "0", "disk_cache", False),
        ("DRAVINA_HTTP2", "true", "http2", True),
    ],
)
def test_environment_settings(monkeypatch, variable, text, name, value):
    monkeypatch.setenv(variable, text)
    assert getattr(resolve(), name) == value


@pytest.mark.parametrize(
    "variable, text",
    [
        ("DRAVINA_MAX_RETRIES", "three"),
        ("DRAVINA_MAX_RETRIES", "-1"),
        ("DRAVINA_DISK_CACHE", "maybe"),
        ("DRAVINA_TIMEOUT", "0"),
    ],
)
def test_bad_environment_names_the_variable(monkeypatch, variable, text):
    monkeypatch.setenv(variable, text)
    with pytest.raises(ConfigurationError) as info:
        resolve()
    assert str(info.value).startswith(variable)


def test_settings_signature_lists_every_setting():
    from dravina._core.config import Settings, settings_signature

    signature = settings_signature()
    assert list(signature.parameters) == list(Settings.__annotations__)
    assert all(
        p.kind is p.KEYWORD_ONLY and p.default is None for p in signature.parameters.values()
    )


def test_invalid_environment_key_names_the_variable_not_the_value(monkeypatch):
    bad = SECRET + "\n"
    monkeypatch.setenv("DRAVINA_API_KEY", bad + "x")
    with pytest.raises(ConfigurationError) as info:
        resolve()
    assert str(info.value).startswith("DRAVINA_API_KEY")
    assert SECRET not in str(info.value) and SECRET not in repr(info.value)


def test_key_never_shown(monkeypatch):
    config = resolve(api_key=SECRET)
    for text in (repr(config), str(config), f"{config}", repr([config])):
        assert SECRET not in text
    assert "api_key='***'" in repr(config)
    assert "api_key=None" in repr(resolve())
    # Errors raised while a key is set never carry it either.
    for bad in ({"max_concurrency": -1}, {"base_url": "nope"}, {"bogus": 1}):
        with pytest.raises(ConfigurationError) as info:
            resolve(api_key=SECRET, **bad)
        assert SECRET not in str(info.value) and SECRET not in repr(info.value.args)


def test_config_is_immutable_and_checked_when_built_directly():
    config = Config(api_key=SECRET)
    with pytest.raises(AttributeError):
        config.api_key = "other"  # type: ignore[misc]
    with pytest.raises(ConfigurationError, match="^max_concurrency"):
        Config(max_concurrency=0)
    assert Config() == resolve()


def test_one_declaration_names_every_setting_once():
    import dataclasses

    from dravina._core.config import SETTINGS, Settings

    # Names and types in Settings, defaults in Config, the rest in SETTINGS:
    # a setting added to one and not the others is caught here.
    assert list(SETTINGS) == list(Settings.__annotations__)
    assert {f.name for f in dataclasses.fields(Config)} == set(SETTINGS)


def test_help_documents_every_setting_and_its_variable():
    import dravina
    from dravina._core.config import SETTINGS, variable

    for doc in (dravina.client.__doc__, dravina.async_client.__doc__):
        for name in SETTINGS:
            assert f"- ``{name}``: " in doc
            assert variable(name) is None or f"``{variable(name)}``" in doc


def test_readme_settings_table_is_made_from_the_declaration():
    import subprocess
    import sys
    from pathlib import Path

    tool = Path(__file__).resolve().parent.parent / "tools" / "settings_table.py"
    done = subprocess.run(
        [sys.executable, str(tool), "--check"], capture_output=True, text=True, check=False
    )
    assert done.returncode == 0, done.stdout + done.stderr


def test_none_given_to_config_is_the_default_but_for_time_limits():
    config = Config(max_retries=None, cache_ttl=None, redis_timeout=None, deadline=None)
    assert (config.max_retries, config.cache_ttl, config.redis_timeout) == (3, 60.0, 2.0)
    assert config.deadline is None


def test_variable_text_is_read_by_the_declared_type(monkeypatch):
    monkeypatch.setenv("DRAVINA_REDIS_TIMEOUT", "none")  # a float setting: "none" is "not given"
    monkeypatch.setenv("DRAVINA_MAX_ANSWER_BYTES", "2048")
    monkeypatch.setenv("DRAVINA_REDIS_PREFIX", " x: ")  # text as written
    config = resolve()
    assert (config.redis_timeout, config.max_answer_bytes, config.redis_prefix) == (
        2.0,
        2048,
        " x: ",
    )
    monkeypatch.setenv("DRAVINA_TRANSPORT", "anything")  # keyword only: no variable
    assert resolve().transport is None
