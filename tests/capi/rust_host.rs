// A host written in Rust against the C interface alone: the functions are declared here by hand,
// as a Rust binding would, and linked through the import library. It implements the modes that
// every host language of the C interface tests implements (see capi_host.c for the list and the
// exit codes).
use std::ffi::{CStr, CString};
use std::os::raw::{c_char, c_int, c_uint, c_void};

const LEVEL_INFO: c_int = 1;
const LEVEL_WARN: c_int = 2;
const ZONE_BETA: c_int = 1;
const ERROR_INVALID_PARAMETER: i32 = 87;
const ERROR_ALREADY_INITIALIZED: i32 = 1247;

#[link(name = "GorseLogger")]
extern "C" {
    fn gorse_last_error() -> *const c_char;
    fn gorse_version() -> *const c_char;
    fn gorse_config_set_project_key(key: *const c_char);
    fn gorse_config_set_project_version(version: *const c_char);
    fn gorse_config_set_service_zone(zone: c_int);
    fn gorse_config_enable_crash_reporter(enable: c_int);
    fn gorse_initialize() -> c_int;
    fn gorse_shutdown(timeout_ms: c_uint) -> c_int;
    fn gorse_flush(timeout_ms: c_uint) -> c_int;
    fn gorse_set_user_id(user_id: *const c_char);
    fn gorse_add_user_field(key: *const c_char, value: *const c_char) -> c_int;
    fn gorse_fields_create() -> *mut c_void;
    fn gorse_fields_insert(fields: *mut c_void, key: *const c_char, value: *const c_char) -> c_int;
    fn gorse_fields_destroy(fields: *mut c_void);
    fn gorse_log(level: c_int, message: *const c_char, fields: *const c_void);
    fn gorse_get_stats(out: *mut c_void, size: usize) -> c_int;
}

// Rust strings are UTF-8 already: they go to the library as they are. Raw bytes make the
// ill-formed texts a Rust string cannot hold.
fn text(s: &str) -> CString {
    CString::new(s).expect("no zero byte")
}

fn bytes(b: &[u8]) -> CString {
    CString::new(b.to_vec()).expect("no zero byte")
}

fn cause() -> String {
    unsafe { CStr::from_ptr(gorse_last_error()).to_string_lossy().into_owned() }
}

fn last_os_error() -> i32 {
    std::io::Error::last_os_error().raw_os_error().unwrap_or(0)
}

struct Checks {
    failed: i32,
}

impl Checks {
    fn check(&mut self, n: i32, ok: bool, what: &str) {
        if !ok && self.failed == 0 {
            eprintln!("rust_host: check {} failed: {} (cause \"{}\")", n, what, cause());
            self.failed = 20 + n;
        }
    }
}

fn configure(key: &str) {
    let key = text(key);
    let version = text("1.0.0.1");
    unsafe {
        gorse_config_set_project_key(key.as_ptr());
        gorse_config_set_project_version(version.as_ptr());
        // The beta zone sends no usage log, whose post would take a scripted answer.
        gorse_config_set_service_zone(ZONE_BETA);
        gorse_config_enable_crash_reporter(0);
    }
}

fn log(level: c_int, message: &CString) {
    unsafe { gorse_log(level, message.as_ptr(), std::ptr::null()) }
}

const GREETING: &str = "Grüße 用户";

fn run_utf8(key: &str) -> i32 {
    configure(key);
    unsafe {
        if gorse_initialize() == 0 {
            return 10;
        }
        gorse_set_user_id(text("Jürgen 用户").as_ptr());
        gorse_add_user_field(text("team").as_ptr(), text(GREETING).as_ptr());
        let fields = gorse_fields_create();
        gorse_fields_insert(fields, text("word").as_ptr(), text(GREETING).as_ptr());
        gorse_fields_insert(fields, text("bad").as_ptr(), bytes(b"a\xffb").as_ptr());
        gorse_log(LEVEL_INFO, text(&format!("{} 😀", GREETING)).as_ptr(), fields);
        gorse_fields_destroy(fields);
        log(LEVEL_WARN, &bytes(b"bad \xff byte"));
        if gorse_shutdown(60000) == 1 { 0 } else { 1 }
    }
}

fn run_shutdown(key: &str, ms: c_uint) -> i32 {
    let mut c = Checks { failed: 0 };
    configure(key);
    unsafe {
        if gorse_initialize() == 0 {
            return 10;
        }
        for i in 1..=3 {
            log(LEVEL_INFO, &text(&format!("shutdown-{}", i)));
        }
        let done = gorse_shutdown(ms);
        eprintln!("rust_host: shutdown({}) gave {}: \"{}\"", ms, done, cause());
        log(LEVEL_INFO, &text("after shutdown"));
        c.check(1, cause() == "shut down", "a log call after shutdown");
        c.check(2, gorse_flush(0) == 0 && cause() == "shut down", "flush after shutdown");
        let init = gorse_initialize();
        let os = last_os_error();
        c.check(3, init == 0 && os == ERROR_ALREADY_INITIALIZED && cause() == "shut down", "initialize after shutdown");
        c.check(4, gorse_shutdown(0) == 0 && cause() == "shut down", "a second shutdown");
        if c.failed != 0 {
            return c.failed;
        }
        if done == 1 { 0 } else { 1 }
    }
}

// The configuration errors in the order a host meets them, each with its cause and last error.
fn run_errors(key: &str) -> i32 {
    let mut c = Checks { failed: 0 };
    unsafe {
        c.check(1, gorse_shutdown(0) == 0 && cause() == "not initialized", "shutdown before initialize");
        configure("");
        let init = gorse_initialize();
        let os = last_os_error();
        c.check(2, init == 0 && os == ERROR_INVALID_PARAMETER && cause() == "project key is empty", "empty key");

        gorse_config_set_project_key(bytes(b"key-\xff").as_ptr());
        c.check(3, cause() == "project key is not valid UTF-8", "setting a key that is not UTF-8");
        let init = gorse_initialize();
        let os = last_os_error();
        c.check(4, init == 0 && os == ERROR_INVALID_PARAMETER && cause() == "project key is not valid UTF-8",
                "initialize with that key");
        gorse_config_set_project_key(text("key-用").as_ptr());
        c.check(5, gorse_initialize() == 0 && cause() == "project key has characters outside the ANSI code page",
                "a key outside the code page");

        gorse_config_set_project_key(text(key).as_ptr());
        c.check(6, cause() == "", "a good key");
        // A Rust executable has no version resource.
        gorse_config_set_project_version(text("").as_ptr());
        let init = gorse_initialize();
        let os = last_os_error();
        c.check(7, init == 0 && os == ERROR_INVALID_PARAMETER
                && cause() == "project version is empty and the executable has no version resource", "empty version");
        gorse_config_set_project_version(bytes(b"1.\xc0\xaf").as_ptr());
        c.check(8, gorse_initialize() == 0 && cause() == "project version is not valid UTF-8", "overlong version");
        gorse_config_set_project_version(text("1.0.0.1").as_ptr());
        let zone = "service zone is not GORSE_ZONE_ALPHA, GORSE_ZONE_BETA or GORSE_ZONE_REAL";
        gorse_config_set_service_zone(7);
        c.check(9, cause() == zone, "setting a bad zone");
        let init = gorse_initialize();
        let os = last_os_error();
        c.check(10, init == 0 && os == ERROR_INVALID_PARAMETER && cause() == zone, "initialize with a bad zone");
        gorse_config_set_service_zone(ZONE_BETA);
        c.check(11, gorse_initialize() == 1 && cause() == "", "initialize");
        let init = gorse_initialize();
        let os = last_os_error();
        c.check(12, init == 0 && os == ERROR_ALREADY_INITIALIZED && cause() == "already initialized", "twice");

        c.check(13, gorse_add_user_field(text("1bad").as_ptr(), text("x").as_ptr()) == 0
                && cause() == "key does not follow the key rule", "a bad field key");
        // The cause belongs to the thread: another thread's failure leaves this one's alone.
        let other = std::thread::spawn(|| {
            gorse_fields_insert(std::ptr::null_mut(), text("k").as_ptr(), text("v").as_ptr()) == 0
                && cause() == "field set is null"
        });
        c.check(14, other.join().unwrap_or(false), "a failure on another thread");
        c.check(15, cause() == "key does not follow the key rule", "this thread's cause after the other's");
        c.check(16, gorse_get_stats(std::ptr::null_mut(), 0) == 0
                && cause() == "stats pointer is null or size is below GORSE_STATS_MIN_SIZE", "null stats");
        c.check(17, gorse_add_user_field(text("good").as_ptr(), text("x").as_ptr()) == 1 && cause() == "",
                "success clears the cause");

        gorse_log(LEVEL_INFO, gorse_version(), std::ptr::null());
        if c.failed != 0 {
            return c.failed;
        }
        if gorse_shutdown(60000) == 1 { 0 } else { 1 }
    }
}

fn run_preinit(key: &str) -> i32 {
    unsafe {
        gorse_config_set_project_key(text(key).as_ptr());
        gorse_config_set_project_version(text("3.0.0.1").as_ptr());
        gorse_config_set_service_zone(ZONE_BETA);
        gorse_config_enable_crash_reporter(0);
        log(LEVEL_INFO, &text("before initialization"));
        if gorse_initialize() == 0 {
            return 10;
        }
        log(LEVEL_INFO, &text("after initialization"));
        if gorse_shutdown(60000) == 1 { 0 } else { 1 }
    }
}

fn main() {
    let args: Vec<String> = std::env::args().collect();
    let mode = args.get(1).map(String::as_str).unwrap_or("");
    let key = args.get(2).map(String::as_str).unwrap_or("");
    let ms: c_uint = args.get(3).and_then(|s| s.parse().ok()).unwrap_or(0);
    let code = match mode {
        "utf8" => run_utf8(key),
        "shutdown" => run_shutdown(key, ms),
        "errors" => run_errors(key),
        "preinit" => run_preinit(key),
        _ => 3,
    };
    std::process::exit(code);
}
