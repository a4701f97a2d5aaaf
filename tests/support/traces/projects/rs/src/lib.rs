pub fn ratio(total: u32, count: u32) -> u32 {
    total / count
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn ratio_of_empty() {
        assert_eq!(ratio(10, 0), 0);
    }

    #[test]
    fn ratio_works() {
        assert_eq!(ratio(10, 2), 5);
    }
}
