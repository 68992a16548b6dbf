"""/resolve on the built binary with the fake extractor."""
import json

from conftest import free_port

RECORD = {
    'title': 'Café ☕ 🎬',
    'duration': 212.5,
    'is_live': False,
    'manifest_url': 'https://m.media.localhost/api/manifest/hls_variant/master.m3u8',
    'subtitles': {
        'de': [{'ext': 'srv3', 'url': 'https://w.web.localhost/t?l=de', 'name': 'Deutsch'},
               {'ext': 'vtt', 'url': 'https://w.web.localhost/t?l=de&fmt=vtt', 'name': 'Deutsch'}],
    },
    'automatic_captions': {
        'en': [{'ext': 'json3', 'url': 'https://w.web.localhost/t?l=en', 'name': ''}],
    },
    'formats': [
        {'protocol': 'https', 'url': 'https://r1.media.localhost/a', 'vcodec': 'none',
         'acodec': 'mp4a.40.2', 'abr': 129.5, 'ext': 'm4a', 'filesize_approx': 1000},
        {'protocol': 'https', 'url': 'https://r1.media.localhost/v', 'vcodec': 'avc1.64001f',
         'acodec': 'none', 'height': 720, 'fps': 29.97, 'tbr': 1500, 'ext': 'mp4', 'filesize': 0,
         'filesize_approx': 5000},
        {'protocol': 'https', 'url': 'https://r1.media.localhost/p', 'vcodec': 'avc1.42001E',
         'acodec': 'mp4a.40.2', 'height': 360, 'fps': 30, 'tbr': 600, 'ext': 'mp4',
         'filesize': 123456},
    ],
}

EXPECTED = (
    b'{"ok": true, "id": "abc", "title": "Caf\\u00e9 \\u2615 \\ud83c\\udfac", "duration": 212.5, '
    b'"isLive": false, "hls": "http://127.0.0.1:%(port)d/hls?u=https%%3A%%2F%%2Fm.media.localhost%%2Fapi'
    b'%%2Fmanifest%%2Fhls_variant%%2Fmaster.m3u8", '
    b'"progressive": {"ext": "mp4", "height": 360, "fps": 30, "vcodec": "avc1.42001E", '
    b'"acodec": "mp4a.40.2", "abr": null, "filesize": 123456, "url": "https://r1.media.localhost/p"}, '
    b'"video": {"ext": "mp4", "height": 720, "fps": 29.97, "vcodec": "avc1.64001f", "acodec": null, '
    b'"abr": null, "filesize": 5000, "url": "https://r1.media.localhost/v"}, '
    b'"audio": {"ext": "m4a", "height": null, "fps": null, "vcodec": null, "acodec": "mp4a.40.2", '
    b'"abr": 129.5, "filesize": 1000, "url": "https://r1.media.localhost/a"}, '
    b'"videos": [{"ext": "mp4", "height": 720, "fps": 29.97, "vcodec": "avc1.64001f", "acodec": null, '
    b'"abr": null, "filesize": 5000, "url": "https://r1.media.localhost/v"}], '
    b'"audios": [{"ext": "m4a", "height": null, "fps": null, "vcodec": null, "acodec": "mp4a.40.2", '
    b'"abr": 129.5, "filesize": 1000, "url": "https://r1.media.localhost/a"}], '
    b'"captions": [{"lang": "en", "name": "en (auto)", "url": "https://w.web.localhost/t?l=en&fmt=vtt", '
    b'"auto": true}, {"lang": "de", "name": "Deutsch", "url": "https://w.web.localhost/t?l=de&fmt=vtt", '
    b'"auto": false}]}'
)


def setup_records(scratch, tmp_path, records):
    path = tmp_path / 'records.json'
    path.write_text(json.dumps(records), encoding='utf-8')
    scratch.env['QVX_FAKE_RECORDS'] = str(path)
    scratch.env['QVX_FAKE_CALLS'] = str(tmp_path / 'calls.jsonl')
    # Nothing answers here: a forced update fails at once instead of reaching out.
    scratch.env['QVX_PACKAGE_INDEX'] = 'https://index.web.localhost:%d' % free_port()
    return tmp_path / 'calls.jsonl'


def calls_of(path):
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text(encoding='utf-8').splitlines()]


def test_resolve_answers_exact_bytes_and_caches(scratch, tmp_path):
    calls = setup_records(scratch, tmp_path, {'abc': {'android_vr': {'record': RECORD}}})
    srv = scratch.start_server()
    status, headers, body = srv.get('/resolve?v=abc&v=other')
    assert status == 200, body
    assert body == EXPECTED % {b'port': srv.port}
    assert dict(headers)['Content-Type'] == 'application/json'
    made = calls_of(calls)
    assert len(made) == 1
    assert made[0]['url'] == 'https://watch.web.localhost/watch?v=abc'
    assert made[0]['download'] is False
    assert json.dumps(made[0]['opts']) == (
        '{"quiet": true, "no_warnings": true, "noplaylist": true, "skip_download": true, '
        '"extractor_args": {"youtube": {"player_client": ["android_vr"]}}}')
    # Answered from the cache: no second extraction.
    assert srv.get('/resolve?v=abc')[2] == body
    assert len(calls_of(calls)) == 1


def test_resolve_errors(scratch, tmp_path):
    calls = setup_records(scratch, tmp_path, {'odd': {'*': {'record': {'formats': 'not a list'}}}})
    srv = scratch.start_server()
    for q in ['/resolve', '/resolve?v=', '/resolve?x=1']:
        assert srv.get(q)[:3:2] == (400, b'{"ok": false, "error": "missing v"}')
    status, _, body = srv.get('/resolve?v=gone')
    assert (status, body) == (502, b'{"ok": false, "error": "extraction failed on all clients"}')
    log = scratch.log_text()
    assert "[qvx-companion] extract failed ['android_vr'] DownloadError: ERROR: [youtube] gone: Video unavailable" in log
    assert "[qvx-companion] extract failed ['tv', 'web_safari', 'ios'] DownloadError:" in log
    assert '[qvx-companion] no formats - force-updating yt-dlp and retrying gone' in log
    assert '[qvx-companion] yt-dlp update check failed ' in log
    assert '[qvx-companion] resolve error gone RuntimeError: extraction failed on all clients' in log
    # A record of the wrong shape is a failed resolution, not a crash.
    status, _, body = srv.get('/resolve?v=odd')
    assert status == 502 and b'"ok": false' in body
    assert srv.get('/health')[0] == 200
    assert [c['url'] for c in calls_of(calls)].count('https://watch.web.localhost/watch?v=odd') == 1


def test_resolve_id_reaches_the_extractor_unchanged(scratch, tmp_path):
    calls = setup_records(scratch, tmp_path, {'a&b c': {'*': {'record': RECORD}}})
    srv = scratch.start_server()
    status, _, body = srv.get('/resolve?v=a%26b+c')
    assert status == 200
    assert json.loads(body)['id'] == 'a&b c'
    assert calls_of(calls)[0]['url'] == 'https://watch.web.localhost/watch?v=a&b c'
