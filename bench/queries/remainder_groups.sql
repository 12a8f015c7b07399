SELECT l_partkey % 1000 AS bucket, COUNT(*) AS lines, SUM(l_extendedprice) AS price
FROM read_parquet('@DATA@/lineitem.parquet')
GROUP BY l_partkey % 1000
ORDER BY price DESC, bucket
LIMIT 10
