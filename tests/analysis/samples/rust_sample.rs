// Literals without a terminator: Rust passes a string as its address and
// its length, and lays the literals side by side.
use std::io::Write;

#[inline(never)]
fn planet(n: usize) -> &'static str {
    match n {
        1 => "Neptune is windy",
        2 => "Mars is red and cold",
        _ => "Venus is hot",
    }
}

#[inline(never)]
fn shout(s: &str) {
    let mut out = std::io::stdout();
    out.write_all(s.as_bytes()).unwrap();
    out.write_all(b"!\n").unwrap();
}

fn main() {
    shout(planet(std::env::args().count()));
    shout("SHAPE is circle,R or rect,W,H or tri,A,B,C");
}
