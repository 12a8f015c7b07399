SELECT l_shipmode, COUNT(DISTINCT l_comment) AS comments, COUNT(*) AS lines
FROM read_parquet('@DATA@/lineitem.parquet')
GROUP BY l_shipmode
ORDER BY l_shipmode
